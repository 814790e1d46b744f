/*
 * Keeps a list of reports in one file per directory, each as a key, a byte count and the raw body,
 * so that a body may itself hold newlines. Writing fills a temporary file, syncs it and renames it
 * over the real name; reading loads the whole file and walks it report by report from the head
 * line. No state is held between calls and nothing is locked, so callers must not overlap them.
 * The outbox code opens its own files through OpenRegularFile too.
 */
#include "outbox/report_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/fd_io.h"

namespace orvane::internal {

namespace {

constexpr std::string_view kHead = "orvane-reports 1\n";

}  // namespace

Result<int> OpenRegularFile(int dir_fd, const std::string& name, const std::string& shown,
                            int flags) {
  // Opened non-blocking because a FIFO without a writer would otherwise hang here, before its type
  // can be checked. The check then runs on the descriptor, so the file judged is the file
  // returned.
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", shown);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may overwrite errno.
    Status why = PathError("stat", shown);
    ::close(fd);
    return why;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::FailedPrecondition("open " + shown + ": not a regular file");
  }
  if ((flags & O_NONBLOCK) == 0) {
    // Only this one bit is cleared, so a flag such as O_APPEND survives.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      Status why = PathError("fcntl", shown);
      ::close(fd);
      return why;
    }
  }
  return fd;
}

std::string SpoolPath(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + "reports.spool";
  return dir + "/reports.spool";
}

Status WriteSpool(const std::string& dir, const std::vector<SpooledReport>& reports) {
  const std::string path = SpoolPath(dir);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp);
  // An older file of that name keeps its mode through O_CREAT.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteFully(fd, kHead);
  for (size_t i = 0; ok && i < reports.size(); ++i) {
    const SpooledReport& r = reports[i];
    // Key "42" with body "ok" is written as "42 2", a newline, "ok" and a newline. A key must hold
    // no space or newline, since the reader cuts it at the first space.
    std::string head = r.key + " " + std::to_string(r.body.size()) + "\n";
    ok = WriteFully(fd, head) && WriteFully(fd, r.body) && WriteFully(fd, "\n");
  }
  // Synced before the rename, or a crash could leave the real name on a file whose data never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  Status error = ok ? Status::Ok() : PathError("write", tmp);
  if (::close(fd) != 0 && error.ok()) error = PathError("close", tmp);
  if (error.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) error = PathError("rename", tmp);
  if (!error.ok()) {
    ::unlink(tmp.c_str());
    return error;
  }
  // The rename is on disk before the spool counts as written.
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return error;
}

Status ReadSpool(const std::string& dir, std::vector<SpooledReport>* reports) {
  std::vector<SpooledReport>& out = *reports;
  out.clear();
  const std::string path = SpoolPath(dir);
  Result<int> opened = OpenRegularFile(AT_FDCWD, path, path, O_RDONLY);
  if (!opened.ok()) {
    if (opened.status().code() == StatusCode::kNotFound) return Status::Ok();
    return opened.status();
  }
  const int fd = *opened;
  // Once this succeeds the stream owns the descriptor and fclose closes it.
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const Status why = PathError("open", path);
    ::close(fd);
    return why;
  }
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 at the end and on an error alike; only this tells them apart.
  const bool read_ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!read_ok) {
    out.clear();
    return PathError("read", path);  // left in place for the next try
  }
  std::string_view rest = data;
  if (rest.substr(0, kHead.size()) != kHead) return Status::DataLoss("not a report spool: " + path);
  rest.remove_prefix(kHead.size());
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const size_t eol = rest.find('\n');
    size_t len = 0;
    if (space == std::string_view::npos || eol == std::string_view::npos || space > eol ||
        std::from_chars(rest.data() + space + 1, rest.data() + eol, len).ptr !=
            rest.data() + eol ||
        // Compared against what is left, never added to: a length near
        // SIZE_MAX must not wrap around to a small one.
        len >= rest.size() - eol - 1 || rest[eol + 1 + len] != '\n') {
      // Reports already parsed stay in the output, so the caller can still keep them.
      return Status::DataLoss("damaged report spool: " + path);
    }
    out.push_back({std::string(rest.substr(0, space)), std::string(rest.substr(eol + 1, len))});
    // For the 8 bytes of "42 2", newline, "ok", newline: eol is 4 and len 2, so 4 + 1 + 2 + 1 = 8
    // are dropped and the loop ends.
    rest.remove_prefix(eol + 1 + len + 1);
  }
  return Status::Ok();
}

Status RemoveSpool(const std::string& dir) {
  const std::string path = SpoolPath(dir);
  // A spool already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path);
  // The removal is on disk before anything that relies on it.
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return Status::Ok();
}

Status TakeSpool(const std::string& dir, std::vector<SpooledReport>* reports) {
  Status read = ReadSpool(dir, reports);
  Status removed = RemoveSpool(dir);
  return read.ok() ? removed : read;
}

}  // namespace orvane::internal
