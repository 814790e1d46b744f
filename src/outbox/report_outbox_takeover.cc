// Taking over the boxes of gone processes (see "Takeover" in
// report_outbox.h): at an executor's start, before its sender runs.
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

}  // namespace

std::unique_ptr<Outbox> Outbox::Open(const std::string& log_dir, std::vector<OutboxEntry>* adopted,
                                     std::vector<std::string>* notes) {
  std::unique_ptr<Outbox> box = Fresh(log_dir);
  // Nothing is made until something is kept: an executor whose reports are
  // all delivered at once leaves no file behind.
  const int dir_fd = ::open(box->dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno != ENOENT) notes->push_back(PathError("open", box->dir_).message());
    // An old spool may still wait to be taken.
    std::vector<SpooledReport> spooled;
    const Status spool_read = ReadSpool(log_dir, &spooled);
    if (!spool_read.ok()) notes->push_back(spool_read.message());
    if (spooled.empty()) {
      if (!spool_read.ok()) {
        if (Status why = RemoveSpool(log_dir); !why.ok()) notes->push_back(why.message());
      }
      return box;
    }
    std::vector<OutboxEntry> taken;
    for (SpooledReport& r : spooled) {
      taken.push_back({box->NextId(), std::move(r.key), std::move(r.body)});
    }
    if (Status why = box->Append(taken); !why.ok()) {
      notes->push_back("reports of the old spool stay there: " + why.message());
      return box;
    }
    if (Status why = RemoveSpool(log_dir); !why.ok()) notes->push_back(why.message());
    *adopted = std::move(taken);
    return box;
  }
  const FdCloser dir_closer{dir_fd};
  // Boxes of gone processes: their lock can be taken, or they have none.
  struct Dead {
    std::string base;
    int lock_fd = -1;
  };
  std::vector<Dead> dead;
  std::set<std::string> bases, making;
  if (DIR* d = ::fdopendir(::dup(dir_fd))) {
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
    const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, n.c_str(), 0);
    ::close(fd);
  }
  // Each lock is looked up by name now, not by the listing: a box and its
  // lock made while the directory was being read may be listed without
  // the lock (made first). A box whose lock is not there at all is dead: a
  // live box always has its lock, made before it and removed after it.
  for (const std::string& base : bases) {
    const int fd = ::openat(dir_fd, (base + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) dead.push_back({base, -1});
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // its process lives: its box is its own
      continue;
    }
    dead.push_back({base, fd});
  }

  std::vector<OutboxEntry> taken;
  std::set<std::string> seen;  // key and body: a box taken over twice gives its reports once
  auto take = [&](std::vector<OutboxEntry>& entries) {
    for (OutboxEntry& e : entries) {
      if (!seen.insert(e.key + '\0' + e.body).second) continue;
      taken.push_back(std::move(e));
    }
  };
  std::vector<std::string> remove;  // names under the outbox, once taken
  for (Dead& d : dead) {
    const std::string path = box->dir_ + "/" + d.base + ".box";
    const int fd = ::openat(dir_fd, (d.base + ".box").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string bytes;
    if (fd < 0 && errno != ENOENT) {
      notes->push_back(PathError("open", path).message());
      continue;
    }
    if (fd >= 0) {
      const Status read = ReadOutboxFile(fd, path, &bytes);
      ::close(fd);
      if (!read.ok()) {
        notes->push_back(read.message());
        continue;
      }
    }
    OutboxRead read = ParseOutbox(bytes, path);
    for (std::string& line : read.damage) notes->push_back(std::move(line));
    take(read.live);
    remove.push_back(d.base + ".box");
    remove.push_back(d.base + ".compact");  // a compaction cut short, if any
    if (d.lock_fd >= 0) remove.push_back(d.base + ".lock");
  }
  // The spool an older executor wrote at its stop.
  std::vector<SpooledReport> spooled;
  const Status spool_read = ReadSpool(log_dir, &spooled);
  if (!spool_read.ok()) notes->push_back(spool_read.message());
  bool had_spool = !spooled.empty() || !spool_read.ok();
  {
    std::vector<OutboxEntry> from_spool;
    for (SpooledReport& r : spooled) from_spool.push_back({0, std::move(r.key), std::move(r.body)});
    take(from_spool);
  }

  for (OutboxEntry& e : taken) e.id = box->NextId();
  const Status written = taken.empty() ? Status::Ok() : box->Append(taken);
  if (written.ok()) {
    // In this box now: the old files go, the directory synced after.
    for (const std::string& n : remove) {
      if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
        notes->push_back(PathError("remove", box->dir_ + "/" + n).message());
      }
    }
    ::fsync(dir_fd);
    if (had_spool) {
      if (Status why = RemoveSpool(log_dir); !why.ok()) notes->push_back(why.message());
    }
    *adopted = std::move(taken);
  } else {
    notes->push_back("reports left by stopped executors stay where they are: " + written.message());
  }
  for (Dead& d : dead) {
    if (d.lock_fd >= 0) ::close(d.lock_fd);
  }
  return box;
}

}  // namespace orvane::internal
