// The outbox's files: the record format, reading damaged boxes, making this
// process's box and the synced appends (taking over: report_outbox_takeover.cc;
// compaction: report_outbox_compact.cc). Called by the admin
// client's outbox thread, its sender thread (Commit of a batch's dones and of
// the reports that came back unsent; Done before a body goes out) and the
// stop; see report_outbox.h.
#include "outbox/report_outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>

#include "base/fd_io.h"

namespace orvane::internal {

namespace {

constexpr std::string_view kMagic = "OVBX";
constexpr size_t kHead = 24;
constexpr char kPut = 'P';
constexpr char kDone = 'D';
// A put taken over from another box: it says where the report was first
// kept, so that two copies of one report (a takeover cut short before it
// removed the box it copied) are told from two reports that happen to have
// the same key and body.
constexpr char kAdopted = 'A';
// A record larger than this is damage, whatever its checksum says.
constexpr uint32_t kMaxPayload = uint32_t{1} << 30;
// A box larger than this is not read (it cannot be one of ours).
constexpr off_t kMaxBox = off_t{1} << 31;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

std::string Encode(char type, uint64_t id, std::string_view payload) {
  std::string out;
  out.reserve(kHead + payload.size() + 4);
  out.append(kMagic);
  out.push_back(type);
  out.append(3, '\0');
  PutLE(out, id, 8);
  PutLE(out, payload.size(), 4);
  PutLE(out, Crc32(out), 4);
  out.append(payload);
  PutLE(out, Crc32(payload), 4);
  return out;
}

// A name no other process or Outbox picks: pid, time and a counter.
std::string FreshName() {
  static std::atomic<uint64_t> counter{0};
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Splits an adopted put's payload: key length (4), key, origin length (4),
// origin, body. False when the lengths do not fit.
bool SplitAdopted(std::string_view payload, std::string_view* key, std::string_view* origin,
                  std::string_view* body) {
  if (payload.size() < 4) return false;
  const uint64_t klen = GetLE(payload, 0, 4);
  if (klen > payload.size() - 4 || payload.size() - 4 - klen < 4) return false;
  const uint64_t olen = GetLE(payload, 4 + klen, 4);
  if (olen > payload.size() - 8 - klen) return false;
  *key = payload.substr(4, klen);
  *origin = payload.substr(8 + klen, olen);
  *body = payload.substr(8 + klen + olen);
  return true;
}

// The put records of `entries`, one after the other; `sizes` gets the
// length of each (what a later done takes out of the live bytes).
std::string EncodePuts(const std::vector<OutboxEntry>& entries, std::vector<uint64_t>* sizes) {
  std::string bytes;
  sizes->reserve(entries.size());
  for (const OutboxEntry& e : entries) {
    const size_t before = bytes.size();
    bytes += EncodeOutboxPut(e.id, e.key, e.body);
    sizes->push_back(bytes.size() - before);
  }
  return bytes;
}

}  // namespace

Status ReadOutboxFile(int fd, const std::string& path, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("read", path);
  if (st.st_size > kMaxBox) return ErrnoStatus("read " + path, EFBIG);
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path);
    if (n == 0) return Status::Ok();
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(kMaxBox)) return ErrnoStatus("read " + path, EFBIG);
  }
}

std::string EncodeOutboxPut(uint64_t id, const std::string& key, const std::string& body) {
  std::string payload;
  payload.reserve(4 + key.size() + body.size());
  PutLE(payload, key.size(), 4);
  payload.append(key).append(body);
  return Encode(kPut, id, payload);
}

std::string EncodeOutboxAdopted(uint64_t id, const std::string& key, const std::string& body,
                               const std::string& origin) {
  std::string payload;
  payload.reserve(8 + key.size() + origin.size() + body.size());
  PutLE(payload, key.size(), 4);
  payload.append(key);
  PutLE(payload, origin.size(), 4);
  payload.append(origin).append(body);
  return Encode(kAdopted, id, payload);
}

std::string EncodeOutboxDone(uint64_t id) { return Encode(kDone, id, {}); }

std::string SpoolOrigin(size_t index, const std::string& key, const std::string& body) {
  std::string keyed = key;
  keyed.push_back('\0');
  keyed.append(body);
  return "spool:" + std::to_string(Crc32(keyed)) + "#" + std::to_string(index);
}

OutboxRead ParseOutbox(const std::string& bytes, const std::string& name) {
  OutboxRead out;
  struct Put {
    OutboxEntry entry;
    std::string origin;
  };
  std::vector<Put> puts;  // in file order
  std::set<uint64_t> done;
  const std::string_view in = bytes;
  size_t pos = 0;
  size_t damaged_from = std::string_view::npos;  // start of the damaged stretch
  auto end_damage = [&](size_t at) {
    if (damaged_from == std::string_view::npos) return;
    out.damage.push_back("damaged outbox entry in " + name + " at byte " +
                         std::to_string(damaged_from) + " (" + std::to_string(at - damaged_from) +
                         " bytes skipped)");
    damaged_from = std::string_view::npos;
  };
  while (pos < in.size()) {
    const size_t left = in.size() - pos;
    bool head_ok = left >= kHead && in.substr(pos, 4) == kMagic &&
                   GetLE(in, pos + 20, 4) == Crc32(in.substr(pos, 20));
    uint64_t len = head_ok ? GetLE(in, pos + 16, 4) : 0;
    // Compared against what is left, never added to: no length wraps.
    if (head_ok && (len > kMaxPayload || len > left - kHead || left - kHead - len < 4)) {
      head_ok = false;
    }
    if (!head_ok) {
      if (damaged_from == std::string_view::npos) damaged_from = pos;
      const size_t next = in.find(kMagic, pos + 1);
      pos = next == std::string_view::npos ? in.size() : next;
      continue;
    }
    const char type = in[pos + 4];
    const uint64_t id = GetLE(in, pos + 8, 8);
    const std::string_view payload = in.substr(pos + kHead, len);
    const bool body_ok = GetLE(in, pos + kHead + len, 4) == Crc32(payload);
    const size_t next = pos + kHead + len + 4;
    if (!body_ok) {
      // A head that checks out over a body that does not is most often a
      // write cut short (a full disk) with later whole entries written
      // over its missing tail: its length is not trusted, and the search
      // for the next head starts right after this one's.
      if (damaged_from == std::string_view::npos) damaged_from = pos;
      const size_t resync = in.find(kMagic, pos + kHead);
      pos = resync == std::string_view::npos ? in.size() : resync;
      continue;
    }
    end_damage(pos);
    if (type == kDone) {
      done.insert(id);
    } else if (type == kPut && payload.size() >= 4 && GetLE(payload, 0, 4) <= payload.size() - 4) {
      const size_t klen = GetLE(payload, 0, 4);
      OutboxEntry e;
      e.id = id;
      e.key = std::string(payload.substr(4, klen));
      e.body = std::string(payload.substr(4 + klen));
      puts.push_back({std::move(e), std::string()});
    } else if (std::string_view origin, key, body;
               type == kAdopted && SplitAdopted(payload, &key, &origin, &body)) {
      puts.push_back({OutboxEntry{id, std::string(key), std::string(body)}, std::string(origin)});
    } else {
      out.damage.push_back("unknown outbox entry in " + name + " at byte " + std::to_string(pos));
    }
    pos = next;
  }
  end_damage(in.size());
  // A "done" may come before its put (both are written by different
  // threads): order does not matter.
  for (Put& p : puts) {
    if (done.count(p.entry.id) != 0) continue;
    out.live.push_back(std::move(p.entry));
    out.origin.push_back(std::move(p.origin));
  }
  return out;
}

Status Outbox::MakeOwn() {
  if (box_fd_ >= 0) return Status::Ok();
  ::mkdir(log_dir_.c_str(), 0755);  // the run logs may not have made it yet
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir_);
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return PathError("open", dir_);
  const FdCloser dir_closer{dir_fd};
  // The lock is made and locked under a name that a starting executor's
  // takeover passes over, and only then renamed to "<name>.lock": under its
  // own name an unlocked lock would be taken for a gone process's, and
  // removed. A takeover that locks it under the passing name first takes
  // it for a leftover and removes that name; the rename then fails, and a
  // fresh name is tried.
  std::string name, lock_path;
  Status why;
  int lock_fd = -1;
  for (int attempt = 0; attempt < 3 && lock_fd < 0; ++attempt) {
    name = FreshName();
    lock_path = dir_ + "/" + name + ".lock";
    const std::string making = name + std::string(kMaking);
    const int fd = ::openat(dir_fd, making.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return PathError("open", dir_ + "/" + making);
    if (before_lock_) before_lock_();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      why = PathError("lock", dir_ + "/" + making);
      ::close(fd);  // whoever holds it removes it
      continue;
    }
    if (::renameat(dir_fd, making.c_str(), dir_fd, (name + ".lock").c_str()) != 0) {
      why = PathError("rename", dir_ + "/" + making);
      ::unlinkat(dir_fd, making.c_str(), 0);
      ::close(fd);
      continue;
    }
    lock_fd = fd;
  }
  if (lock_fd < 0) return why;  // not OK: each attempt failed
  const int box_fd = ::openat(dir_fd, (name + ".box").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (box_fd < 0) {
    Status why = PathError("open", dir_ + "/" + name + ".box");
    ::unlinkat(dir_fd, (name + ".lock").c_str(), 0);
    ::close(lock_fd);
    return why;
  }
  ::fsync(dir_fd);  // both names are on disk before anything is kept under them
  lock_fd_ = lock_fd;
  box_fd_ = box_fd;
  lock_path_ = lock_path;
  name_ = name;
  box_path_ = dir_ + "/" + name + ".box";
  return Status::Ok();
}

std::unique_ptr<Outbox> Outbox::Fresh(const std::string& log_dir) {
  std::unique_ptr<Outbox> box(new Outbox);
  box->log_dir_ = log_dir;
  box->dir_ = log_dir + (!log_dir.empty() && log_dir.back() == '/' ? "" : "/") + "outbox";
  return box;
}

Outbox::~Outbox() {
  // An empty box goes; one with entries stays for the next start, and so do
  // the boxes still read in place (their locks let go: the next start takes
  // them).
  std::scoped_lock lock(mu_);
  if (box_fd_ >= 0) ::close(box_fd_);
  if (live_.empty() && box_fd_ >= 0) {
    ::unlink(box_path_.c_str());
    ::unlink(lock_path_.c_str());
    if (int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  for (int fd : in_place_locks_) ::close(fd);
}

uint64_t Outbox::NextId() {
  std::scoped_lock lock(mu_);
  return next_id_++;
}

namespace {

// A write that failed for want of room: what does not fit is left out and
// the rest tried again. Any other failure fails the write.
bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

Status Outbox::WriteUnsynced(const std::string& bytes, size_t* went_in, int* err) {
  *went_in = 0;
  *err = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(box_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;
      errno = *err;
      return PathError("write", box_path_);
    }
    *went_in += static_cast<size_t>(n);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

void Outbox::CutBack(uint64_t to) {
  // A part of a record left at the end would hold the disk's last bytes
  // and read as damage: the box ends with its last whole record again.
  if (::ftruncate(box_fd_, static_cast<off_t>(to)) == 0 && ::fdatasync(box_fd_) == 0) {
    size_ = to;
    return;
  }
  struct stat st {};
  if (::fstat(box_fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

Status Outbox::Sync() {
  if (::fdatasync(box_fd_) != 0) return PathError("fdatasync", box_path_);
  if (dir_unsynced_) {
    // The box was renamed into place and the directory not synced since:
    // until it is, a crash could bring the old box back without this write.
    const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool synced = d >= 0 && ::fsync(d) == 0;
    if (d >= 0) ::close(d);
    if (!synced) return PathError("fsync", dir_);
    dir_unsynced_ = false;
  }
  return Status::Ok();
}

Status Outbox::WriteSynced(const std::string& bytes, bool* wrote) {
  *wrote = false;
  if (Status why = MakeOwn(); !why.ok()) return why;
  size_t went_in = 0;
  int err = 0;
  if (Status why = WriteUnsynced(bytes, &went_in, &err); !why.ok()) {
    CutBack(size_);
    return why;
  }
  size_ += bytes.size();
  *wrote = true;
  return Sync();
}

Status Outbox::WriteFitting(const std::vector<std::string>& records, std::vector<bool>* written,
                            std::vector<size_t>* left_out) {
  written->assign(records.size(), false);
  if (Status why = MakeOwn(); !why.ok()) {
    for (size_t i = 0; i < records.size(); ++i) left_out->push_back(i);
    return why;
  }
  std::vector<size_t> pending(records.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  Status failed;       // the last failed write
  bool hard = false;   // it failed for another reason than room
  bool any = false;    // a record went in
  // Each round writes at least one record or leaves one out: at most twice
  // as many rounds as records.
  while (!pending.empty()) {
    std::string bytes;
    for (size_t i : pending) bytes += records[i];
    size_t went_in = 0;
    int err = 0;
    const Status why = WriteUnsynced(bytes, &went_in, &err);
    // The whole records that went in before the write stopped stay.
    size_t kept = 0;
    uint64_t at = 0;
    while (kept < pending.size() && at + records[pending[kept]].size() <= went_in) {
      at += records[pending[kept]].size();
      ++kept;
    }
    const uint64_t before = size_;
    if (why.ok()) {
      size_ += at;
    } else {
      CutBack(before + at);
      if (size_ < before + at) kept = 0;  // cut back further than asked: none counts
    }
    for (size_t k = 0; k < kept; ++k) (*written)[pending[k]] = true;
    any = any || kept > 0;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kept));
    if (why.ok()) break;
    failed = why;
    if (!NoRoom(err)) {
      hard = true;
      break;
    }
    // The record the write stopped in does not fit: the rest go without it.
    left_out->push_back(pending.front());
    pending.erase(pending.begin());
  }
  for (size_t i : pending) left_out->push_back(i);
  std::sort(left_out->begin(), left_out->end());
  if (!any) return failed;
  if (Status why = Sync(); !why.ok()) return why;
  return hard ? failed : Status::Ok();
}

void Outbox::AddLive(uint64_t id, uint64_t bytes) {
  if (live_.emplace(id, bytes).second) live_bytes_ += bytes;
}

void Outbox::DropLive(uint64_t id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  live_bytes_ -= it->second;
  live_.erase(it);
}

Status Outbox::Append(const std::vector<OutboxEntry>& entries, std::unique_lock<std::mutex>* held,
                      std::vector<uint64_t>* left_out) {
  std::vector<std::string> records;
  records.reserve(entries.size());
  for (const OutboxEntry& e : entries) records.push_back(EncodeOutboxPut(e.id, e.key, e.body));
  std::vector<std::string> notes;
  Status why;
  {
    std::unique_lock<std::mutex> own;
    if (held == nullptr) own = Hold();
    why = AppendRecords(entries, records, left_out, &notes);
  }
  if (note_) {
    for (const std::string& n : notes) note_(n);
  }
  return why;
}

Status Outbox::AppendRecords(const std::vector<OutboxEntry>& entries,
                             const std::vector<std::string>& records,
                             std::vector<uint64_t>* left_out, std::vector<std::string>* notes) {
  if (left_out == nullptr) {
    // All or nothing: one write, cut back when it fails.
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    bool wrote = false;
    Status why = WriteSynced(bytes, &wrote);
    // Written, if perhaps not synced: a later Done must take them out.
    if (wrote) {
      for (size_t i = 0; i < entries.size(); ++i) AddLive(entries[i].id, records[i].size());
      SettleInPlace(notes);
    }
    return why;
  }
  std::vector<bool> written;
  std::vector<size_t> out;
  Status why = WriteFitting(records, &written, &out);
  bool any = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!written[i]) continue;
    AddLive(entries[i].id, records[i].size());
    any = true;
  }
  for (size_t i : out) {
    left_out->push_back(entries[i].id);
    // Told once per report: the caller may offer it again at each pass.
    if (any && told_too_large_.size() < kToldTooLarge &&
        told_too_large_.insert(entries[i].key).second) {
      notes->push_back("report logId " + entries[i].key + " (" +
                       std::to_string(records[i].size()) + " bytes) does not fit in " +
                       box_path_ + " (" + why.message() +
                       "): kept in memory only, lost if this process stops before it is sent");
    }
  }
  if (any) SettleInPlace(notes);
  return why;
}

Status Outbox::Done(uint64_t id) { return Commit({}, {id}); }

Status Outbox::Commit(const std::vector<OutboxEntry>& puts, const std::vector<uint64_t>& done,
                      bool* wrote_out) {
  std::vector<uint64_t> sizes;
  std::string bytes = EncodePuts(puts, &sizes);
  std::vector<std::string> notes;
  std::string note;
  Status why;
  {
    std::scoped_lock lock(mu_);
    bool any_done = false;
    for (uint64_t id : done) {
      DoneInPlace(id);
      // Nothing to take out of the file when it was never written.
      if (live_.count(id) == 0) continue;
      bytes += EncodeOutboxDone(id);
      any_done = true;
    }
    if (wrote_out) *wrote_out = false;
    if (bytes.empty()) return Status::Ok();
    bool wrote = false;
    why = WriteSynced(bytes, &wrote);
    if (!wrote) return why;
    if (wrote_out) *wrote_out = true;
    for (uint64_t id : done) DropLive(id);
    for (size_t i = 0; i < puts.size(); ++i) AddLive(puts[i].id, sizes[i]);
    if (any_done && live_.empty() && why.ok()) {
      // Nothing left to keep: the box starts over, so it does not grow with
      // every report that ever passed through it.
      if (::ftruncate(box_fd_, 0) == 0 && ::fdatasync(box_fd_) == 0) size_ = 0;
    } else if (any_done && why.ok()) {
      MaybeCompact(&note);
    }
    if (why.ok()) SettleInPlace(&notes);
  }
  if (!note.empty()) notes.insert(notes.begin(), note);
  if (note_) {
    for (const std::string& n : notes) note_(n);
  }
  return why;
}

}  // namespace orvane::internal
