// EndlessPeer: an HTTP peer on 127.0.0.1 that answers every request with a
// reply whose body never ends, for the bounds of whoever reads it.
//
//   EndlessPeer peer(EndlessPeer::Shape::kChunked);
//   client.Post(peer.BaseUrl() + "/run", ...);  // must fail, not fill memory
//
// Each connection gets a thread of its own that reads the request head, sends
// the head of the reply and then writes bytes until the reader closes the
// connection or the peer is destroyed. Thread-safe: BaseUrl and BytesSent
// from any thread.
#ifndef ORVANE_TESTS_SUPPORT_ENDLESS_PEER_H_
#define ORVANE_TESTS_SUPPORT_ENDLESS_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace orvane::testing {

class EndlessPeer {
 public:
  enum class Shape {
    kAnnounced,    // "Content-Length: 100000000000", then the bytes
    kChunked,      // chunks of 64 KiB, never the last one
    kUnannounced,  // no length at all: the body ends when the connection does
  };

  explicit EndlessPeer(Shape shape) : shape_(shape) {
    sockaddr_in addr;
    listen_fd_ = ListenOnLoopback(16, &addr);
    if (listen_fd_ < 0) {
      return;  // port() stays 0
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~EndlessPeer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::scoped_lock lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : streamers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes written so far, over all connections.
  uint64_t BytesSent() const { return sent_; }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::scoped_lock lock(mu_);
      conns_.push_back(fd);
      streamers_.emplace_back([this, fd] { Stream(fd); });
    }
  }

  // Runs on the connection's own thread until the reader goes away.
  void Stream(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    switch (shape_) {
      case Shape::kAnnounced:
        reply += "Content-Length: 100000000000\r\n\r\n";
        break;
      case Shape::kChunked:
        reply += "Transfer-Encoding: chunked\r\n\r\n";
        break;
      case Shape::kUnannounced:
        reply += "Connection: close\r\n\r\n";
        break;
    }
    if (!SendAll(fd, reply)) return;
    const std::string bytes(64 << 10, 'x');
    const std::string chunk = "10000\r\n" + bytes + "\r\n";
    const std::string& piece = shape_ == Shape::kChunked ? chunk : bytes;
    while (!stop_ && SendAll(fd, piece)) sent_ += bytes.size();
  }

  static bool SendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  const Shape shape_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;             // guarded by mu_
  std::vector<std::thread> streamers_;  // guarded by mu_; joined after acceptor_
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_ENDLESS_PEER_H_
