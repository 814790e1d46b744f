// Taking over the boxes of gone processes (see "Takeover" in
// report_outbox.h): at an executor's start, before its sender runs; and
// the boxes read in place when that takeover could not copy them, settled
// later under the box's mutex by whichever thread writes.
#include "outbox/report_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "outbox/report_spool.h"

namespace orvane::internal {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// How long a copy of the boxes read in place waits after one that failed.
constexpr auto kSettleRetry = std::chrono::seconds(1);

// A damaged spool is removed once what it held is kept; one that could not
// be read, or is not a file, stays where it is.
bool SpoolToRemove(const Status& read) {
  return read.ok() || read.code() == StatusCode::kDataLoss;
}

}  // namespace

std::unique_ptr<Outbox> Outbox::Open(const std::string& log_dir, std::vector<OutboxEntry>* adopted,
                                     std::vector<std::string>* notes) {
  std::unique_ptr<Outbox> box = Fresh(log_dir);
  // Nothing is made until something is kept: an executor whose reports are
  // all delivered at once leaves no file behind.
  const int dir_fd = ::open(box->dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0 && errno != ENOENT) notes->push_back(PathError("open", box->dir_).message());
  const FdCloser dir_closer{dir_fd};
  // Boxes of gone processes: their lock can be taken, or they have none.
  struct Dead {
    std::string base;
    int lock_fd = -1;
  };
  std::vector<Dead> dead;
  std::set<std::string> bases, making;
  if (DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(::dup(dir_fd))) {
    while (dirent* ent = ::readdir(d)) {
      const std::string_view n = ent->d_name;
      if (EndsWith(n, ".lock")) bases.emplace(n.substr(0, n.size() - 5));
      if (EndsWith(n, ".box")) bases.emplace(n.substr(0, n.size() - 4));
      if (EndsWith(n, kMaking)) making.emplace(n);
    }
    ::closedir(d);
  }
  // A lock being made that can be locked was left by a process that died
  // making it, or its maker has not locked it yet (and will then find it
  // gone and make another).
  for (const std::string& n : making) {
    Result<int> fd = OpenRegularFile(dir_fd, n, box->dir_ + "/" + n, O_RDONLY);
    if (!fd.ok()) continue;
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, n.c_str(), 0);
    ::close(*fd);
  }
  // Each lock is looked up by name now, not by the listing: a box and its
  // lock made while the directory was being read may be listed without
  // the lock (made first). A box whose lock is not there at all is dead: a
  // live box always has its lock, made before it and removed after it.
  for (const std::string& base : bases) {
    const std::string lock = base + ".lock";
    Result<int> fd = OpenRegularFile(dir_fd, lock, box->dir_ + "/" + lock, O_RDONLY);
    if (!fd.ok()) {
      if (fd.status().code() == StatusCode::kNotFound) {
        dead.push_back({base, -1});
      } else if (fd.status().code() == StatusCode::kFailedPrecondition) {
        notes->push_back(fd.status().message());  // not ours: its box is left alone
      }
      continue;
    }
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(*fd);  // its process lives: its box is its own
      continue;
    }
    dead.push_back({base, *fd});
  }

  // What is taken, with where each was first kept: one report is given
  // once however many boxes hold a copy of it.
  std::vector<InPlace> taken;
  std::set<std::string> seen;
  std::vector<std::string> remove;  // names under the outbox, once taken
  std::vector<int> locks;           // of the boxes taken
  for (Dead& d : dead) {
    const std::string name = d.base + ".box";
    const std::string path = box->dir_ + "/" + name;
    std::string bytes;
    Result<int> fd = OpenRegularFile(dir_fd, name, path, O_RDONLY);
    if (!fd.ok() && fd.status().code() != StatusCode::kNotFound) {
      notes->push_back(fd.status().message());
      if (d.lock_fd >= 0) ::close(d.lock_fd);
      continue;
    }
    if (fd.ok()) {
      const Status read = ReadOutboxFile(*fd, path, &bytes);
      ::close(*fd);
      if (!read.ok()) {
        notes->push_back(read.message());
        if (d.lock_fd >= 0) ::close(d.lock_fd);
        continue;
      }
    }
    OutboxRead read = ParseOutbox(bytes, path);
    for (std::string& line : read.damage) notes->push_back(std::move(line));
    for (size_t i = 0; i < read.live.size(); ++i) {
      std::string origin = read.origin[i].empty()
                               ? d.base + "#" + std::to_string(read.live[i].id)
                               : std::move(read.origin[i]);
      if (!seen.insert(origin).second) continue;
      const uint64_t there = read.live[i].id;
      taken.push_back({std::move(read.live[i]), std::move(origin), d.base, there});
    }
    remove.push_back(name);
    remove.push_back(d.base + ".compact");  // a compaction cut short, if any
    if (d.lock_fd >= 0) {
      remove.push_back(d.base + ".lock");
      locks.push_back(d.lock_fd);
    }
  }
  // The spool an older executor wrote at its stop.
  std::vector<SpooledReport> spooled;
  const Status spool_read = ReadSpool(log_dir, &spooled);
  if (!spool_read.ok()) notes->push_back(spool_read.message());
  const bool had_spool = (!spooled.empty() || !spool_read.ok()) && SpoolToRemove(spool_read);
  for (size_t i = 0; i < spooled.size(); ++i) {
    std::string origin = SpoolOrigin(i, spooled[i].key, spooled[i].body);
    if (!seen.insert(origin).second) continue;
    taken.push_back({{0, std::move(spooled[i].key), std::move(spooled[i].body)},
                     std::move(origin), "", 0});
  }

  std::vector<OutboxEntry> entries;
  std::vector<std::string> records;
  for (InPlace& t : taken) {
    t.entry.id = box->NextId();
    records.push_back(EncodeOutboxAdopted(t.entry.id, t.entry.key, t.entry.body, t.origin));
    entries.push_back(t.entry);
  }
  std::scoped_lock lock(box->mu_);
  std::vector<std::string> settle_notes;
  const Status written =
      taken.empty() ? Status::Ok() : box->AppendRecords(entries, records, nullptr, &settle_notes);
  if (written.ok()) {
    // In this box now: the old files go, the directory synced after.
    for (const std::string& n : remove) {
      if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
        notes->push_back(PathError("remove", box->dir_ + "/" + n).message());
      }
    }
    if (dir_fd >= 0) ::fsync(dir_fd);
    if (had_spool) {
      if (Status why = RemoveSpool(log_dir); !why.ok()) notes->push_back(why.message());
    }
    for (int fd : locks) ::close(fd);
  } else {
    // Sent from where they are; copied once a write finds room.
    notes->push_back(std::to_string(taken.size()) +
                     " reports left by stopped executors are sent from where they are, and "
                     "moved into this executor's box once the disk has room: " +
                     written.message());
    for (InPlace& t : taken) box->in_place_.emplace(t.entry.id, t);
    box->in_place_files_ = std::move(remove);
    box->in_place_locks_ = std::move(locks);
    box->in_place_spool_ = had_spool;
    box->settle_after_ = std::chrono::steady_clock::now() + kSettleRetry;
  }
  adopted->clear();
  for (InPlace& t : taken) adopted->push_back(std::move(t.entry));
  return box;
}

void Outbox::DoneInPlace(uint64_t id) {
  auto it = in_place_.find(id);
  if (it == in_place_.end()) return;
  // Marked done in the box it is in, so that a start after a crash does
  // not send it again (a spool has no such mark: at worst it is sent twice).
  if (!it->second.box.empty()) {
    const std::string name = it->second.box + ".box";
    const std::string path = dir_ + "/" + name;
    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const FdCloser dir_closer{dir_fd};
    Result<int> fd = OpenRegularFile(dir_fd, name, path, O_WRONLY | O_APPEND);
    if (fd.ok()) {
      if (WriteFully(*fd, EncodeOutboxDone(it->second.box_id))) ::fdatasync(*fd);
      ::close(*fd);
    }
  }
  in_place_.erase(it);
}

void Outbox::SettleInPlace(std::vector<std::string>* notes) {
  if (in_place_files_.empty() && in_place_locks_.empty() && in_place_.empty() &&
      !in_place_spool_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < settle_after_) return;
  settle_after_ = now + kSettleRetry;
  std::string bytes;
  for (const auto& [id, t] : in_place_) {
    bytes += EncodeOutboxAdopted(id, t.entry.key, t.entry.body, t.origin);
  }
  bool wrote = false;
  if (!bytes.empty()) {
    if (!WriteSynced(bytes, &wrote).ok() && !wrote) return;  // tried again later
    for (const auto& [id, t] : in_place_) {
      AddLive(id, EncodeOutboxAdopted(id, t.entry.key, t.entry.body, t.origin).size());
    }
  }
  in_place_.clear();
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const FdCloser dir_closer{dir_fd};
  for (const std::string& n : in_place_files_) {
    if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      notes->push_back(PathError("remove", dir_ + "/" + n).message());
    }
  }
  if (dir_fd >= 0) ::fsync(dir_fd);
  in_place_files_.clear();
  for (int fd : in_place_locks_) ::close(fd);
  in_place_locks_.clear();
  if (in_place_spool_) {
    if (Status why = RemoveSpool(log_dir_); !why.ok()) notes->push_back(why.message());
    in_place_spool_ = false;
  }
}

}  // namespace orvane::internal
