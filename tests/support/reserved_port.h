// ReservedPort: a port of 127.0.0.1 that nothing listens on and nothing else
// can take, for an admin that is "down" and comes back on the same port.
//
// A port merely found free and released can be handed out again at once:
// to another process's listener (port 0 binds), or as the local end of an
// outgoing connection. Tests running beside each other then talk to each
// other's servers, and a kept connection "to the admin" leads to another
// test. The reservation keeps the port bound (SO_REUSEADDR, never
// listening) for its lifetime, so connecting is refused while no FakeAdmin
// listens there, and a FakeAdmin (which sets SO_REUSEADDR too) can still
// bind and listen on it.
#ifndef ORVANE_TESTS_SUPPORT_RESERVED_PORT_H_
#define ORVANE_TESTS_SUPPORT_RESERVED_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace orvane::testing {

class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // 0 when no port could be reserved.
  uint16_t port() const { return port_; }
  std::string BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/orvane-admin/";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago and is released at once,
// for a server that must bind it itself (an executor registers its address
// before it listens). It may be taken in between: use ReservedPort where a
// port must stay unanswered.
inline uint16_t FreePort() {
  ReservedPort reserved;
  return reserved.port();
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_RESERVED_PORT_H_
