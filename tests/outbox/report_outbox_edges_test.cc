// The outbox at its edges: damage that a write cut short leaves in the
// middle of a box costs only that write, through reading, compaction and
// takeover; a write that does not fit on the disk is cut back and costs
// only the report too large; a start on a full disk still hands over what
// it finds; copies of one report are told from two reports alike; and a
// FIFO where a box or the spool should be does not hold up the start.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "outbox/report_outbox.h"
#include "outbox/report_spool.h"

namespace orvane::internal {
namespace {

namespace fs = std::filesystem;

uint32_t Crc(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// The record with its length field set to `len` and its head's checksum
// made right again: a head that checks out over a length that lies.
std::string WithLength(std::string rec, uint32_t len) {
  for (int i = 0; i < 4; ++i) rec[16 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  const uint32_t crc = Crc(std::string_view(rec).substr(0, 20));
  for (int i = 0; i < 4; ++i) rec[20 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return rec;
}

std::vector<std::string> Keys(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> keys;
  for (const OutboxEntry& e : entries) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void AppendRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Whole entries "w1".."wN" of `size` bytes each, ids from `first`.
std::string Whole(int first, int n, size_t size) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += EncodeOutboxPut(i, "w" + std::to_string(i), std::string(size, 'a' + i % 26));
  }
  return out;
}

std::vector<std::string> WholeKeys(int first, int n) {
  std::vector<std::string> keys;
  for (int i = first; i < first + n; ++i) keys.push_back("w" + std::to_string(i));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A put of 100 KB whose write stopped after `kept` bytes.
std::string CutPut(size_t kept) {
  return EncodeOutboxPut(900, "cut", std::string(100 << 10, 'c')).substr(0, kept);
}

struct DamageRow {
  std::string name;
  std::string damage;  // between whole entries 1-3 and whole entries 4-...
  int after;           // how many whole entries follow it
};

std::vector<DamageRow> DamageRows() {
  const std::string put = EncodeOutboxPut(901, "lying", std::string(2000, 'l'));
  return {
      // A full disk: the head and a part of the body went in, and later
      // writes (more than the head's length of them) came after.
      {"a put cut short, then more than its length", CutPut(3000), 160},
      {"a put cut after its head", CutPut(24), 20},
      {"a length that lies long, its head checking out", WithLength(put, 60000), 100},
      {"a length that lies short, its head checking out", WithLength(put, 100), 5},
      {"a head byte flipped", [&] { std::string s = put; s[9] ^= 1; return s; }(), 5},
      {"garbage", std::string(777, '\x5a'), 5},
      {"a done cut short", EncodeOutboxDone(2).substr(0, 20), 5},
  };
}

// Every whole entry around a damaged stretch comes out of a plain read.
TEST(OutboxEdgeTest, ReadingKeepsEveryWholeEntryAroundDamage) {
  for (const DamageRow& row : DamageRows()) {
    SCOPED_TRACE(row.name);
    const std::string bytes = Whole(1, 3, 700) + row.damage + Whole(4, row.after, 700);
    const OutboxRead read = ParseOutbox(bytes, "box");
    EXPECT_EQ(Keys(read.live), WholeKeys(1, 3 + row.after));
    ASSERT_EQ(read.damage.size(), 1u);
    // The stretch skipped is no longer than the damage itself.
    EXPECT_NE(read.damage[0].find("(" + std::to_string(row.damage.size()) + " bytes skipped)"),
              std::string::npos)
        << read.damage[0];
  }
  // A tail cut off: what came before is whole.
  const std::string bytes = Whole(1, 3, 700) + CutPut(5000);
  EXPECT_EQ(Keys(ParseOutbox(bytes, "box").live), WholeKeys(1, 3));
}

class OutboxEdgeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-outbox-edge-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/outbox");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A gone process's box with damage in its middle: the takeover hands over
// every whole entry and says where the damage was.
TEST_F(OutboxEdgeDirTest, TakeoverKeepsEveryWholeEntryAroundDamage) {
  for (const DamageRow& row : DamageRows()) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ + "/outbox");
    fs::create_directories(dir_ + "/outbox");
    WriteAll(dir_ + "/outbox/1-1-0.box", Whole(1, 3, 700) + row.damage + Whole(4, row.after, 700));
    std::vector<OutboxEntry> adopted;
    std::vector<std::string> notes;
    auto box = Outbox::Open(dir_, &adopted, &notes);
    EXPECT_EQ(Keys(adopted), WholeKeys(1, 3 + row.after));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("damaged outbox entry"), std::string::npos) << notes[0];
    // In the new box, whole.
    EXPECT_EQ(Keys(ParseOutbox(ReadAll(box->path()), "box").live), WholeKeys(1, 3 + row.after));
  }
}

// Damage in this process's own box (a write cut short that was not cut
// back): a compaction keeps every entry written after it.
TEST_F(OutboxEdgeDirTest, CompactionKeepsEveryWholeEntryAroundDamage) {
  const std::vector<DamageRow> rows = DamageRows();
  for (size_t r = 0; r < rows.size(); ++r) {
    const DamageRow& row = rows[r];
    SCOPED_TRACE(row.name);
    auto box = Outbox::Fresh(dir_ + "/" + std::to_string(r));
    std::vector<OutboxEntry> before, after;
    for (int i = 0; i < 3; ++i) before.push_back({box->NextId(), "b" + std::to_string(i), "x"});
    ASSERT_EQ(box->Append(before), Status::Ok());
    AppendRaw(box->path(), row.damage);
    for (int i = 0; i < row.after; ++i) {
      after.push_back({box->NextId(), "a" + std::to_string(i), std::string(700, 'a')});
    }
    ASSERT_EQ(box->Append(after), Status::Ok());
    const uint64_t grown = fs::file_size(box->path());
    // Traffic passing through, until a compaction rewrites the box.
    for (int round = 0; round < 40 && fs::file_size(box->path()) >= grown; ++round) {
      std::vector<OutboxEntry> pass;
      std::vector<uint64_t> ids;
      for (int i = 0; i < 50; ++i) {
        pass.push_back({box->NextId(), "pass", std::string(8 << 10, 'p')});
        ids.push_back(pass.back().id);
      }
      ASSERT_EQ(box->Append(pass), Status::Ok());
      ASSERT_EQ(box->Commit({}, ids), Status::Ok());
    }
    ASSERT_LT(fs::file_size(box->path()), grown) << "never compacted";
    const OutboxRead read = ParseOutbox(ReadAll(box->path()), "box");
    EXPECT_TRUE(read.damage.empty());
    std::vector<std::string> want;
    for (const auto& e : before) want.push_back(e.key);
    for (const auto& e : after) want.push_back(e.key);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(read.live), want);
  }
}

// Two reports with one key and one body are two reports; two copies of one
// report (a takeover killed between its write and its removal of the box
// it copied) are one.
TEST_F(OutboxEdgeDirTest, CopiesAreOneReportAndTwinsAreTwo) {
  const std::string twins = EncodeOutboxPut(1, "7", "same") + EncodeOutboxPut(2, "7", "same");
  const std::string copied =
      EncodeOutboxAdopted(1, "7", "same", "10-1-0#1") + EncodeOutboxAdopted(2, "7", "same", "10-1-0#2");
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> boxes;  // name, bytes
    bool spool;  // an old spool with the twins too
    size_t want;
  } rows[] = {
      {"twins in one box", {{"10-1-0", twins}}, false, 2},
      {"twins and their copies", {{"10-1-0", twins}, {"11-1-0", copied}}, false, 2},
      {"the copies alone", {{"11-1-0", copied}}, false, 2},
      {"a copy of a copy", {{"10-1-0", twins}, {"12-1-0", EncodeOutboxAdopted(5, "7", "same", "10-1-0#2")}},
       false, 2},
      {"twins in a spool", {}, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ + "/outbox");
    fs::create_directories(dir_ + "/outbox");
    for (const auto& [name, bytes] : row.boxes) WriteAll(dir_ + "/outbox/" + name + ".box", bytes);
    if (row.spool) {
      ASSERT_EQ(WriteSpool(dir_, {{"7", "same"}, {"7", "same"}}), Status::Ok());
    }
    std::vector<OutboxEntry> adopted;
    std::vector<std::string> notes;
    auto box = Outbox::Open(dir_, &adopted, &notes);
    EXPECT_EQ(adopted.size(), row.want);
    EXPECT_TRUE(notes.empty());
    // Taken over again after a kill: still as many.
    box.reset();
    std::vector<OutboxEntry> again;
    box = Outbox::Open(dir_, &again, &notes);
    EXPECT_EQ(again.size(), row.want);
  }
  // A spool taken in whose removal was cut short: its reports come once.
  fs::remove_all(dir_ + "/outbox");
  ASSERT_EQ(WriteSpool(dir_, {{"7", "same"}, {"7", "same"}}), Status::Ok());
  const std::string spool = ReadAll(SpoolPath(dir_));
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(dir_, &adopted, &notes);
  ASSERT_EQ(adopted.size(), 2u);
  box.reset();
  WriteAll(SpoolPath(dir_), spool);
  box = Outbox::Open(dir_, &adopted, &notes);
  EXPECT_EQ(adopted.size(), 2u);
}

// Waits for `f` as long as a loaded machine may need, then releases a
// start held on a FIFO by opening it for writing.
constexpr auto kStartPatience = std::chrono::seconds(20);

// A FIFO where the spool or a box is: the start goes on, says which path
// it refused, and leaves the FIFO where it is.
TEST_F(OutboxEdgeDirTest, AFifoDoesNotHoldUpTheStart) {
  struct Row {
    std::string name;
    std::string fifo;
  } rows[] = {
      {"the spool", SpoolPath(dir_)},
      {"a box", dir_ + "/outbox/20-1-0.box"},
      {"a lock", dir_ + "/outbox/21-1-0.lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::mkfifo(row.fifo.c_str(), 0600), 0);
    WriteAll(dir_ + "/outbox/22-1-0.box", EncodeOutboxPut(1, "whole", "x"));
    auto opened = std::async(std::launch::async, [&] {
      std::vector<OutboxEntry> adopted;
      std::vector<std::string> notes;
      auto box = Outbox::Open(dir_, &adopted, &notes);
      return std::make_pair(Keys(adopted), notes);
    });
    if (opened.wait_for(kStartPatience) != std::future_status::ready) {
      ADD_FAILURE() << "Open blocked on the FIFO";
      const int w = ::open(row.fifo.c_str(), O_WRONLY | O_NONBLOCK);
      opened.wait();
      if (w >= 0) ::close(w);
      fs::remove(row.fifo);
      continue;
    }
    const auto [keys, notes] = opened.get();
    EXPECT_EQ(keys, std::vector<std::string>{"whole"});
    bool named = false;
    for (const std::string& n : notes) named = named || n.find(row.fifo) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(notes);
    struct stat st {};
    EXPECT_EQ(::lstat(row.fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(row.fifo);
    for (auto& e : fs::directory_iterator(dir_ + "/outbox")) fs::remove(e.path());
  }
}

// A small disk of its own (tmpfs), where the test may mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Fills the disk with a file; its removal frees the room again.
  void Fill(const std::string& name) {
    const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  uint64_t Free() const {
    struct statvfs v {};
    ::statvfs(dir_.c_str(), &v);
    return uint64_t{v.f_bavail} * v.f_frsize;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

#define SKIP_UNLESS_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << (disk).why()

// A report written while the disk is full is cut back, and the reports
// written once there is room again all come back after a kill.
TEST_F(OutboxEdgeDirTest, AWriteCutShortByAFullDiskCostsNoOtherReport) {
  SmallDisk disk(dir_ + "/disk", "512k");
  SKIP_UNLESS_MOUNTED(disk);
  const std::string log_dir = dir_ + "/disk/logs";
  auto box = Outbox::Fresh(log_dir);
  auto put = [&](const std::string& key, size_t size) {
    return box->Append({{box->NextId(), key, std::string(size, 'r')}});
  };
  for (const char* key : {"1", "2", "3"}) ASSERT_EQ(put(key, 2000), Status::Ok());
  const uint64_t before = fs::file_size(box->path());
  disk.Fill("filler");
  const Status full = put("big", 100000);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(fs::file_size(box->path()), before);  // cut back
  fs::remove(dir_ + "/disk/filler");
  for (const char* key : {"4", "5", "6"}) ASSERT_EQ(put(key, 2000), Status::Ok());
  box.reset();  // as a kill would leave it: the box with its entries stays
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  box = Outbox::Open(log_dir, &adopted, &notes);
  EXPECT_EQ(Keys(adopted), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
}

// One report larger than the room and six small ones in one write: the six
// go in, the large one is named once and costs only itself, and the disk
// keeps its room.
TEST_F(OutboxEdgeDirTest, AReportTooLargeForTheRoomCostsOnlyItself) {
  SmallDisk disk(dir_ + "/disk", "256k");
  SKIP_UNLESS_MOUNTED(disk);
  const std::string log_dir = dir_ + "/disk/logs";
  auto box = Outbox::Fresh(log_dir);
  std::vector<std::string> told;
  box->SetNote([&](const std::string& line) { told.push_back(line); });
  struct Row {
    std::string name;
    size_t big_at;  // where in the write the large one is
  } rows[] = {{"first", 0}, {"in the middle", 3}, {"last", 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<OutboxEntry> entries;
    for (int i = 0; i < 6; ++i) {
      entries.push_back({box->NextId(), row.name + std::to_string(i), std::string(1000, 's')});
    }
    const OutboxEntry big{box->NextId(), "big-" + row.name, std::string(300000, 'B')};
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(row.big_at), big);
    const uint64_t free_before = disk.Free();
    std::vector<uint64_t> left_out;
    told.clear();
    ASSERT_EQ(box->Append(entries, nullptr, &left_out), Status::Ok());
    EXPECT_EQ(left_out, std::vector<uint64_t>{big.id});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("big-" + row.name), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(std::to_string(EncodeOutboxPut(big.id, big.key, big.body).size())),
              std::string::npos)
        << told[0];
    const OutboxRead read = ParseOutbox(ReadAll(box->path()), "box");
    EXPECT_TRUE(read.damage.empty());
    size_t mine = 0;
    for (const auto& e : read.live) mine += e.key.rfind(row.name, 0) == 0;
    EXPECT_EQ(mine, 6u);
    EXPECT_GT(disk.Free() + 16384, free_before - 6 * 1100);  // no cut part left behind
    // Offered again: not told again.
    left_out.clear();
    ASSERT_EQ(box->Append({big, {box->NextId(), "after", "x"}}, nullptr, &left_out), Status::Ok());
    EXPECT_EQ(left_out, std::vector<uint64_t>{big.id});
    EXPECT_EQ(told.size(), 1u);
  }
  // Nothing fits at all: nothing counts as written, the status says why.
  disk.Fill("filler");
  std::vector<uint64_t> left_out;
  const uint64_t id = box->NextId();
  EXPECT_FALSE(box->Append({{id, "none", std::string(8000, 'n')}}, nullptr, &left_out).ok());
  EXPECT_EQ(left_out, std::vector<uint64_t>{id});
}

// A start on a full disk hands over what it finds, read in place; its
// dones are kept where the reports are, and once there is room the box is
// moved in and the old files go.
TEST_F(OutboxEdgeDirTest, AStartOnAFullDiskStillHandsOverItsReports) {
  SmallDisk disk(dir_ + "/disk", "64k");
  SKIP_UNLESS_MOUNTED(disk);
  const std::string log_dir = dir_ + "/disk/logs";
  std::string old_box;
  {
    auto first = Outbox::Fresh(log_dir);
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(first->Append({{first->NextId(), std::to_string(i), std::string(3000, 'r')}}),
                Status::Ok());
    }
    old_box = first->path();
  }
  disk.Fill("filler");
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(log_dir, &adopted, &notes);
  EXPECT_EQ(Keys(adopted), (std::vector<std::string>{"1", "2", "3", "4"}));
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("from where they are"), std::string::npos) << notes.back();
  EXPECT_TRUE(fs::exists(old_box));
  // One delivered while the disk is full: done where it is (the done is
  // small; a tmpfs takes it in the last block's slack, or it is lost and
  // the report is sent again after a crash).
  ASSERT_EQ(box->Done(adopted[0].id), Status::Ok());

  fs::remove(dir_ + "/disk/filler");
  // The first write that finds room moves the rest in (tried at most once
  // a second).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(old_box) && std::chrono::steady_clock::now() < deadline) {
    const uint64_t id = box->NextId();
    ASSERT_EQ(box->Append({{id, "tick", "t"}}), Status::Ok());
    ASSERT_EQ(box->Done(id), Status::Ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(old_box));
  const OutboxRead read = ParseOutbox(ReadAll(box->path()), "box");
  EXPECT_EQ(Keys(read.live), (std::vector<std::string>{"2", "3", "4"}));
  // Done afterwards, under the same ids.
  for (size_t i = 1; i < adopted.size(); ++i) ASSERT_EQ(box->Done(adopted[i].id), Status::Ok());
  EXPECT_TRUE(ParseOutbox(ReadAll(box->path()), "box").live.empty());
}

}  // namespace
}  // namespace orvane::internal
