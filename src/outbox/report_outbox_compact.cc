// Box compaction (see "Compaction" in report_outbox.h): the entries still
// in a box written to a new file renamed over it. Runs inside Commit, on
// whichever thread commits, under the box's mutex.
#include "outbox/report_outbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/fd_io.h"
#include "outbox/report_spool.h"

namespace orvane::internal {

void Outbox::MaybeCompact(std::string* note) {
  if (box_fd_ < 0 || live_.empty()) return;
  const uint64_t dead = size_ > live_bytes_ ? size_ - live_bytes_ : 0;
  if (dead <= kCompactAfter || dead <= size_ / 2 || size_ < compact_retry_at_) return;
  const Status why = Compact();
  if (why.ok()) {
    compact_retry_at_ = 0;
    compact_failing_ = false;
    return;
  }
  compact_retry_at_ = size_ + kCompactAfter;
  if (!compact_failing_) *note = "compacting " + box_path_ + " failed: " + why.message();
  compact_failing_ = true;
}

Status Outbox::Compact() {
  // What the box holds now, as a takeover would read it; of it, only the
  // entries this box counts as live (a put whose write failed half-way may
  // read as whole, and was written again under another id).
  std::string bytes;
  {
    Result<int> fd = OpenRegularFile(AT_FDCWD, box_path_, box_path_, O_RDONLY);
    if (!fd.ok()) return fd.status();
    const Status read = ReadOutboxFile(*fd, box_path_, &bytes);
    ::close(*fd);
    if (!read.ok()) return read;
  }
  std::string out;
  std::map<uint64_t, uint64_t> live;
  {
    OutboxRead read = ParseOutbox(bytes, box_path_);
    std::string().swap(bytes);
    for (size_t i = 0; i < read.live.size(); ++i) {
      const OutboxEntry& e = read.live[i];
      if (live_.count(e.id) == 0 || live.count(e.id) != 0) continue;
      const size_t before = out.size();
      // A report taken over keeps where it was first kept.
      out += read.origin[i].empty() ? EncodeOutboxPut(e.id, e.key, e.body)
                                    : EncodeOutboxAdopted(e.id, e.key, e.body, read.origin[i]);
      live.emplace(e.id, out.size() - before);
    }
  }
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return PathError("open", dir_);
  const FdCloser dir_closer{dir_fd};
  const std::string tmp = name_ + ".compact";
  const std::string tmp_path = dir_ + "/" + tmp;
  const int fd = ::openat(dir_fd, tmp.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp_path);
  auto fail = [&](Status why) {
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return why;
  };
  if (!WriteFully(fd, out)) return fail(PathError("write", tmp_path));
  if (::fdatasync(fd) != 0) return fail(PathError("fdatasync", tmp_path));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, (name_ + ".box").c_str()) != 0) {
    return fail(PathError("rename", tmp_path));
  }
  // The new file is the box from here on.
  ::close(box_fd_);
  box_fd_ = fd;
  size_ = out.size();
  live_ = std::move(live);
  live_bytes_ = size_;
  if (::fsync(dir_fd) != 0) {
    dir_unsynced_ = true;  // synced with the next write
    return PathError("fsync", dir_);
  }
  return Status::Ok();
}

}  // namespace orvane::internal
