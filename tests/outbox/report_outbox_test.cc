// The outbox's files: damage costs only the damaged entry, done entries are
// gone, the boxes of gone processes (and an old spool) are taken over once
// while a live one's box is left alone, and a box with a report that never
// leaves stays bounded, whole through a failed compaction and a kill.
#include "outbox/report_outbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "outbox/report_spool.h"

namespace orvane::internal {
namespace {

std::vector<std::string> Keys(const OutboxRead& r) {
  std::vector<std::string> keys;
  for (const OutboxEntry& e : r.live) keys.push_back(e.key);
  return keys;
}

TEST(OutboxFormatTest, DamageCostsOnlyTheDamagedEntry) {
  const std::string one = EncodeOutboxPut(1, "1", R"([{"logId":1}])");
  const std::string two = EncodeOutboxPut(2, "2", std::string(300, 'x'));
  const std::string three = EncodeOutboxPut(3, "3", "three\nwith\0bytes");
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  auto set_len = [](std::string s, uint32_t len) {
    for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    return s;  // the head's checksum no longer matches
  };
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<std::string> keys;
    size_t damage_lines;
  } rows[] = {
      {"whole", one + two + three, {"1", "2", "3"}, 0},
      {"a body byte", one + flip(two, 100) + three, {"1", "3"}, 1},
      {"a head byte", one + flip(two, 9) + three, {"1", "3"}, 1},
      {"a length of 2^32-1", one + set_len(two, 0xFFFFFFFFu) + three, {"1", "3"}, 1},
      {"garbage between", one + "garbage" + two, {"1", "2"}, 1},
      {"a torn last write", one + two.substr(0, two.size() / 2), {"1"}, 1},
      {"two damaged stretches", flip(one, 30) + two + flip(three, 2), {"2"}, 2},
      {"done before and after its put", EncodeOutboxDone(2) + one + two + EncodeOutboxDone(1),
       {}, 0},
      {"empty", "", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OutboxRead read = ParseOutbox(row.bytes, "box");
    EXPECT_EQ(Keys(read), row.keys);
    EXPECT_EQ(read.damage.size(), row.damage_lines);
  }
  // Bodies come back byte for byte.
  const OutboxRead read = ParseOutbox(three, "box");
  ASSERT_EQ(read.live.size(), 1u);
  EXPECT_EQ(read.live[0].body, std::string("three\nwith\0bytes"));
}

class OutboxDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-outbox-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t Files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/outbox", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
  std::string dir_;
};

// A box whose process lives (its lock held) stays its own; once that
// process is gone, the next Open takes its entries (not those done) and
// removes its files. Nothing is made on disk before something is kept.
TEST_F(OutboxDirTest, TakesOverOnlyTheBoxesOfGoneProcesses) {
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto first = Outbox::Open(dir_, &adopted, &notes);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outbox"));
  std::vector<OutboxEntry> entries = {{first->NextId(), "1", "a"}, {first->NextId(), "2", "b"},
                                      {first->NextId(), "3", "c"}};
  ASSERT_EQ(first->Append(entries), Status::Ok());
  ASSERT_EQ(first->Done(entries[1].id), Status::Ok());
  EXPECT_EQ(Files(), 2u);  // the box and its lock

  auto second = Outbox::Open(dir_, &adopted, &notes);  // the first lives
  EXPECT_TRUE(adopted.empty());
  EXPECT_TRUE(notes.empty());

  // Gone, its box not empty: the files stay for the next start.
  const std::string box = first->path();
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(box));
  auto third = Outbox::Open(dir_, &adopted, &notes);
  ASSERT_EQ(adopted.size(), 2u);
  EXPECT_EQ(adopted[0].key, "1");
  EXPECT_EQ(adopted[1].key, "3");
  EXPECT_FALSE(std::filesystem::exists(box));
  EXPECT_EQ(Files(), 2u);  // the third's own, holding what it took
  // Done with everything: the box empties, and goes with its owner.
  for (const OutboxEntry& e : adopted) ASSERT_EQ(third->Done(e.id), Status::Ok());
  third.reset();
  EXPECT_EQ(Files(), 0u);
}

// An executor that starts while another is making its box's lock (the file
// made, not yet locked) must leave it alone: it would otherwise take the
// lock for a gone process's and remove it, and the next start would take
// over the box of a live process (its reports then sent twice, and its
// later ones written to a removed file). A lock file left half made by a
// process that died goes at the next start.
TEST_F(OutboxDirTest, AStartWhileALockIsMadeLeavesTheBoxToItsMaker) {
  std::filesystem::create_directories(dir_ + "/outbox");
  { std::ofstream(dir_ + "/outbox/1-1-0.making") << ""; }
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto first = Outbox::Open(dir_, &adopted, &notes);
  EXPECT_EQ(Files(), 0u);

  std::unique_ptr<Outbox> second;
  first->TEST_BeforeLock([&] {
    if (!second) second = Outbox::Open(dir_, &adopted, &notes);
  });
  std::vector<OutboxEntry> entries = {{first->NextId(), "1", "a"}};
  ASSERT_EQ(first->Append(entries), Status::Ok());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(adopted.empty());
  EXPECT_EQ(Files(), 2u);  // the first's box and lock

  auto third = Outbox::Open(dir_, &adopted, &notes);
  EXPECT_TRUE(adopted.empty()) << "the box of a live process was taken over";
  EXPECT_TRUE(std::filesystem::exists(first->path()));
  EXPECT_TRUE(notes.empty());

  first.reset();  // gone with its report in the box: the next start takes it
  auto fourth = Outbox::Open(dir_, &adopted, &notes);
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].key, "1");
}

// The sender's group commit: the dones of a batch and the reports put back
// go in one write; a report put back under a new id stays in the box though
// its old id is done, a done for an id never written costs nothing, and the
// box empties once nothing is left.
TEST_F(OutboxDirTest, ACommitTakesOutAndPutsBackInOneWrite) {
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(dir_, &adopted, &notes);
  std::vector<OutboxEntry> entries = {{box->NextId(), "1", "a"}, {box->NextId(), "2", "b"},
                                      {box->NextId(), "3", "c"}};
  ASSERT_EQ(box->Append(entries), Status::Ok());
  auto read = [&] {
    std::ifstream in(box->path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  bool wrote = false;
  ASSERT_EQ(box->Commit({}, {entries[0].id, entries[1].id, 999}, &wrote), Status::Ok());
  EXPECT_TRUE(wrote);
  EXPECT_EQ(Keys(ParseOutbox(read(), "box")), std::vector<std::string>{"3"});

  // "2" never went out: back under a new id, with the done of "3".
  const OutboxEntry back{box->NextId(), "2", "b"};
  ASSERT_EQ(box->Commit({back}, {entries[2].id}, &wrote), Status::Ok());
  EXPECT_EQ(Keys(ParseOutbox(read(), "box")), std::vector<std::string>{"2"});

  const size_t size = read().size();
  ASSERT_EQ(box->Commit({}, {entries[2].id, 999}, &wrote), Status::Ok());  // nothing of it is live
  EXPECT_FALSE(wrote);
  EXPECT_EQ(read().size(), size);

  ASSERT_EQ(box->Commit({}, {back.id}, &wrote), Status::Ok());
  EXPECT_EQ(read(), "");
}

// An old spool is moved into the outbox, then removed.
TEST_F(OutboxDirTest, AnOldSpoolIsMovedIn) {
  ASSERT_EQ(WriteSpool(dir_, {{"4", "four"}, {"5", "five"}}), Status::Ok());
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(dir_, &adopted, &notes);
  ASSERT_EQ(adopted.size(), 2u);
  EXPECT_EQ(adopted[1].body, "five");
  EXPECT_FALSE(std::filesystem::exists(SpoolPath(dir_)));
  std::ifstream in(box->path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ParseOutbox(bytes, "box").live.size(), 2u);
}

// A directory that cannot be written: Append says why, nothing is counted
// as kept, and Open makes nothing.
TEST_F(OutboxDirTest, AnUnwritableDirectorySaysWhy) {
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(file, &adopted, &notes);
  EXPECT_FALSE(box->Append({{box->NextId(), "1", "a"}}).ok());
  EXPECT_TRUE(adopted.empty());
}

std::string ReadBox(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One round of traffic that passes through: `n` reports of 8 KiB put in,
// then taken out again in one commit.
void PassThrough(Outbox& box, int n) {
  std::vector<OutboxEntry> entries;
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    entries.push_back({box.NextId(), "pass", std::string(8 << 10, 'p')});
    ids.push_back(entries.back().id);
  }
  ASSERT_EQ(box.Append(entries), Status::Ok());
  ASSERT_EQ(box.Commit({}, ids), Status::Ok());
}

// One report that never leaves, and 16 MiB of others that pass through: the
// box stays bounded, holds just that report (under its id, so its done
// still takes it out), keeps its mode, and empties once it is done.
TEST_F(OutboxDirTest, ABoxWithAStuckReportStaysBounded) {
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(dir_, &adopted, &notes);
  const OutboxEntry stuck{box->NextId(), "stuck", "never delivered"};
  ASSERT_EQ(box->Append({stuck}), Status::Ok());
  uint64_t largest = 0;
  for (int round = 0; round < 20; ++round) {
    PassThrough(*box, 100);
    ASSERT_FALSE(HasFatalFailure());
    largest = std::max<uint64_t>(largest, std::filesystem::file_size(box->path()));
  }
  // The dead bytes never pass 1 MiB by more than one round (800 KiB).
  EXPECT_LT(largest, uint64_t{2} << 20);
  OutboxRead read = ParseOutbox(ReadBox(box->path()), "box");
  ASSERT_EQ(read.live.size(), 1u);
  EXPECT_EQ(read.live[0].id, stuck.id);
  EXPECT_EQ(read.live[0].body, stuck.body);
  EXPECT_TRUE(read.damage.empty());
  struct stat st {};
  ASSERT_EQ(::stat(box->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Files(), 2u);  // no file left over from the compactions

  ASSERT_EQ(box->Done(stuck.id), Status::Ok());
  EXPECT_EQ(ReadBox(box->path()), "");
}

// A compaction that cannot write its new file (its name taken) leaves the
// box as it was: whole, writable, its entries all there; the failure is
// told once, and once the name is free the box is compacted again.
TEST_F(OutboxDirTest, AFailedCompactionLeavesTheBoxWhole) {
  std::vector<OutboxEntry> adopted;
  std::vector<std::string> notes;
  auto box = Outbox::Open(dir_, &adopted, &notes);
  std::vector<std::string> told;
  box->SetNote([&](const std::string& line) { told.push_back(line); });
  const OutboxEntry stuck{box->NextId(), "stuck", "never delivered"};
  ASSERT_EQ(box->Append({stuck}), Status::Ok());
  const std::string path = box->path();
  const std::string blocker = path.substr(0, path.size() - 4) + ".compact";
  ASSERT_TRUE(std::filesystem::create_directory(blocker));

  for (int round = 0; round < 8; ++round) PassThrough(*box, 100);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(std::filesystem::file_size(path), uint64_t{6} << 20);  // nothing compacted it
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(".compact"), std::string::npos) << told[0];
  OutboxRead read = ParseOutbox(ReadBox(path), "box");
  ASSERT_EQ(read.live.size(), 1u);
  EXPECT_EQ(read.live[0].key, "stuck");
  EXPECT_TRUE(read.damage.empty());

  std::filesystem::remove(blocker);
  for (int round = 0; round < 3; ++round) PassThrough(*box, 100);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_LT(std::filesystem::file_size(path), uint64_t{2} << 20);
  read = ParseOutbox(ReadBox(path), "box");
  ASSERT_EQ(read.live.size(), 1u);
  EXPECT_EQ(read.live[0].id, stuck.id);
  EXPECT_FALSE(std::filesystem::exists(blocker));
}

// A process that compacts all the time is killed at moments spread over its
// rounds: the next start always finds the stuck report once, whatever else
// was under way, and leaves no file of the dead one behind.
TEST_F(OutboxDirTest, AKillDuringCompactionsLosesNothing) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string dir = dir_ + "/" + std::to_string(attempt);
    std::filesystem::create_directory(dir);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      std::vector<OutboxEntry> adopted;
      std::vector<std::string> notes;
      auto box = Outbox::Open(dir, &adopted, &notes);
      if (!box->Append({{box->NextId(), "stuck", "never delivered"}}).ok()) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        std::vector<OutboxEntry> entries;
        std::vector<uint64_t> ids;
        for (int i = 0; i < 40; ++i) {
          entries.push_back({box->NextId(), "pass", std::string(32 << 10, 'p')});
          ids.push_back(entries.back().id);
        }
        if (!box->Append(entries).ok() || !box->Commit({}, ids).ok()) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 70 * attempt));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    std::vector<OutboxEntry> adopted;
    std::vector<std::string> notes;
    auto next = Outbox::Open(dir, &adopted, &notes);
    // A write cut short by the kill reads as damage at the box's end, and
    // costs only what it was writing; nothing else is said.
    for (const std::string& n : notes) EXPECT_EQ(n.rfind("damaged outbox entry", 0), 0u) << n;
    size_t stuck = 0;
    for (const OutboxEntry& e : adopted) stuck += e.key == "stuck";
    EXPECT_EQ(stuck, 1u);
    std::set<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir + "/outbox")) {
      left.insert(e.path().extension().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{".box", ".lock"}));  // the next start's own
  }
}

}  // namespace
}  // namespace orvane::internal
