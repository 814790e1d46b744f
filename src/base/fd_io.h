// Small helpers for the files the runtime keeps under LogDir (the outbox,
// the old spool) and for the console: whole writes past short writes, EINTR
// and a full non-blocking descriptor, and the Status of a failed call that
// names the call and the path. Any thread.
#ifndef ORVANE_SRC_BASE_FD_IO_H_
#define ORVANE_SRC_BASE_FD_IO_H_

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvane::internal {

// The Status of the call `what` on `path` that just failed and set errno:
// its message is "<what> <path>: <strerror(errno)>".
inline Status PathError(const std::string& what, const std::string& path) {
  const int err = errno;  // before anything else can change it
  return ErrnoStatus(what + " " + path, err);
}

// Closes `fd` at the end of the scope (a directory opened for openat and
// fsync, most often).
struct FdCloser {
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

// Writes all of `data`; false (errno set) on the first failed write. A
// non-blocking descriptor that is full is waited for, as a blocking one
// would be.
inline bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_FD_IO_H_
