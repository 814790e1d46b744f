// ListenOnLoopback: a listening TCP socket on 127.0.0.1 at a port the kernel
// picks, for the stand-in peers of the tests. Any thread.
#ifndef ORVANE_TESTS_SUPPORT_LOOPBACK_LISTENER_H_
#define ORVANE_TESTS_SUPPORT_LOOPBACK_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::testing {

// The listening descriptor, its address in *addr; -1 when a step failed
// (nothing left open).
inline int ListenOnLoopback(int backlog, sockaddr_in* addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_LOOPBACK_LISTENER_H_
