/*
 * Sends a reply's two parts by looping over sendmsg and poll, with the two views themselves as the
 * record of what is still unsent.
 */
#include "http/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace orvane::internal {

bool SendBefore(int fd, std::string_view head, std::string_view body,
                std::chrono::steady_clock::time_point deadline) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      const std::size_t from_head = std::min(static_cast<std::size_t>(sent), head.size());
      head.remove_prefix(from_head);
      // A short send may end in either part: with a 100-byte head, 130 bytes sent drop the whole
      // head and 30 of the body.
      body.remove_prefix(static_cast<std::size_t>(sent) - from_head);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded up: 0.4 ms left, cut to 0, would give up before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, POLLOUT, 0};
      const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      // Room, a timeout and a socket error all lead back to sendmsg, whose result tells them
      // apart.
      if (::poll(&entry, 1, wait_ms) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace orvane::internal
