// Blackhole: a port of 127.0.0.1 where connecting never completes, as with
// an admin behind a firewall that drops packets. A listener with a backlog of
// 0 that is never accepted from is filled with connections of our own; past
// that, the kernel drops every SYN, and a client's connect hangs until its
// own time limit.
#ifndef ORVANE_TESTS_SUPPORT_BLACKHOLE_H_
#define ORVANE_TESTS_SUPPORT_BLACKHOLE_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace orvane::testing {

class Blackhole {
 public:
  Blackhole() {
    sockaddr_in addr;
    listen_fd_ = ListenOnLoopback(0, &addr);
    if (listen_fd_ < 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Fill the queue: connect until one does not complete at once.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      fillers_.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~Blackhole() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  // True once a connect hung: the port drops SYNs from here on.
  bool full() const { return full_; }
  uint16_t port() const { return port_; }
  std::string BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/orvane-admin/";
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_BLACKHOLE_H_
