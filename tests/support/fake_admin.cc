/*
 * Runs a small HTTP server with one accepting thread and one thread per connection. The
 * constructor opens the listener and starts AcceptLoop(), which enters each accepted socket in
 * conns_ and hands it to Serve(). Serve() cuts requests out of a byte buffer, picks the matching
 * answer, records the request and only then replies, so a client holding its reply finds its
 * request recorded. Answers, records and the connection table share mu_. Stop() writes to the
 * wake_ pipe to interrupt waits and joins the acceptor before the connection threads, since the
 * acceptor creates them.
 */
#include "support/fake_admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::testing {

namespace {

// A request head larger than this is refused (400): no client of ours sends one.
constexpr size_t kMaxHead = 1 << 20;

// Folds ASCII letters only. The sizes are compared first because std::equal takes its length from
// `a` alone and would read past a shorter `b`.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualsNoCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send() may take only part of the data, so the loop goes on with the rest. Without MSG_NOSIGNAL a
// write to a closed connection would raise SIGPIPE, which by default ends the whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `content_length` is passed apart from the answer because kCutOff and kStall declare more than
// `a.body` holds.
std::string Head(const Answer& a, size_t content_length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + ReasonPhrase(a.status) + "\r\n";
  if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// ---------------------------------------------------------------- RecordedRequest

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsNoCase(h.first, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- lifecycle

FakeAdmin::FakeAdmin() { Listen(0); }

FakeAdmin::FakeAdmin(uint16_t port) { Listen(port); }

FakeAdmin::~FakeAdmin() { Stop(); }

void FakeAdmin::Listen(uint16_t port) {
  // A constructor that throws never runs its destructor, so the descriptors opened so far are
  // closed here. errno is saved first because close() may overwrite it.
  auto fail = [this](const std::string& what) {
    int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
    throw std::runtime_error("FakeAdmin: " + what + ": " + std::strerror(err));
  };
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  // Non-blocking because a client can vanish between poll() and accept4(); a blocking accept would
  // then hang where Stop() cannot wake it.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(listen_fd_, 4096) != 0) fail("listen");
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind(), so the socket is asked which one it got.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread reads listen_fd_ and wake_ without a lock, so both must be final by
  // now.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// A second caller waits on stop_mu_ until the first has finished, then finds nothing to join and
// descriptors of -1. mu_ cannot serve for this, as the threads being joined still need it.
void FakeAdmin::Stop() {
  std::scoped_lock stop_lock(stop_mu_);
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    // Unblocks a send() to a client that does not read; the connection's
    // thread still owns (and closes) the descriptor.
    for (auto& [id, c] : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    // Never read: every later poll() sees the pipe readable.
    ssize_t ignored = ::write(wake_[1], "x", 1);
    (void)ignored;
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without mu_, because Serve() locks it on its way out
    // and a join under the lock would never return. The entries stay until then, since Serve()
    // still writes to its own.
    std::scoped_lock lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c.thread.joinable()) threads.push_back(std::move(c.thread));
    }
  }
  for (auto& t : threads) t.join();
  {
    std::scoped_lock lock(mu_);
    conns_.clear();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool FakeAdmin::Stopping() const {
  std::scoped_lock lock(mu_);
  return stopping_;
}

// With `fd` at -1 only the pipe is polled, which makes the call a sleep that Stop() can cut short.
// False means timeout, poll error or Stop(), so callers that must know which ask Stopping().
bool FakeAdmin::WaitReadable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  nfds_t n = fd >= 0 ? 2 : 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A positive timeout is recomputed on each pass, so a signal does not restart the wait: 1000
    // ms interrupted after 400 goes on with about 600.
    int wait = timeout_ms;
    if (timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = ::poll(fds, n, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (fds[0].revents != 0) return false;  // Stop()
    return fds[1].revents != 0;
  }
}

// ---------------------------------------------------------------- accepting

void FakeAdmin::AcceptLoop() {
  for (;;) {
    // The one-second limit lets finished connection threads be joined even when no new client
    // comes.
    if (!WaitReadable(listen_fd_, 1000)) {
      if (Stopping()) return;
      ReapFinished();
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, the pending connection stays queued and keeps the listener readable,
      // so without this pause the loop would spin.
      if (errno == EMFILE || errno == ENFILE) WaitReadable(-1, 10);
      continue;  // EAGAIN, ECONNABORTED, EINTR, ...
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::scoped_lock lock(mu_);
      // Stop() sets the flag and shuts down the listed sockets under this same lock, so a new
      // socket is either listed in time to be shut down or closed here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      size_t id = ++connections_;
      Conn& c = conns_[id];
      c.fd = fd;
      // Stored while mu_ is held. Serve() needs mu_ to set `done`, so ReapFinished() cannot meet a
      // finished entry whose thread handle is still missing.
      c.thread = std::thread([this, id, fd] { Serve(id, fd); });
    }
    ReapFinished();
  }
}

void FakeAdmin::ReapFinished() {
  std::vector<std::thread> finished;
  {
    std::scoped_lock lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.done) {
        if (it->second.thread.joinable()) finished.push_back(std::move(it->second.thread));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

// ---------------------------------------------------------------- one connection

void FakeAdmin::Serve(size_t id, int fd) {
  std::string buf;
  // Appends what the client sends next; false when it closed or Stop() was called.
  auto read_more = [&] {
    if (!WaitReadable(fd, -1)) return false;
    char chunk[64 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  // Until `n` bytes are buffered.
  auto need = [&](size_t n) {
    while (buf.size() < n) {
      if (!read_more()) return false;
    }
    return true;
  };
  // Until a "\r\n" at or after `from`; its position, or npos.
  auto need_line = [&](size_t from) {
    for (;;) {
      size_t eol = buf.find("\r\n", from);
      if (eol != std::string::npos) return eol;
      if (buf.size() > kMaxHead || !read_more()) return std::string::npos;
    }
  };
  auto bad_request = [&] {
    Answer a;
    a.status = 400;
    a.body = "bad request";
    a.content_type = "text/plain";
    SendAll(fd, Head(a, a.body.size(), true) + a.body);
  };

  for (bool keep_alive = true; keep_alive;) {
    // The head.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        bad_request();
        keep_alive = false;
        break;
      }
      if (!read_more()) {
        keep_alive = false;
        break;
      }
    }
    if (!keep_alive) break;

    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, giving "/a". A single space makes both equal and is refused.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      bad_request();
      break;
    }
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string version(line.substr(sp2 + 1));
    while (eol != std::string_view::npos) {
      size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(Trim(h.substr(colon + 1))));
    }
    // `head` and `line` point into buf and are invalid from here on; what is needed later has been
    // copied.
    buf.erase(0, head_end + 4);

    std::string connection = req.Header("Connection");
    keep_alive = version == "HTTP/1.1" ? !ContainsNoCase(connection, "close")
                                       : ContainsNoCase(connection, "keep-alive");

    // The body.
    bool chunked = ContainsNoCase(req.Header("Transfer-Encoding"), "chunked");
    size_t content_length = 0;
    if (!chunked && req.HasHeader("Content-Length")) {
      std::string cl = req.Header("Content-Length");
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(cl.c_str(), &end, 10);
      // `end` must reach the terminator, so "12x" is refused, while "-1" wraps to a huge value and
      // exceeds the 4 GiB limit. strtoull() sets errno on overflow but never clears it, hence the
      // reset above.
      if (cl.empty() || *end != '\0' || errno != 0 || v > (1ull << 32)) {
        bad_request();
        break;
      }
      content_length = static_cast<size_t>(v);
    }
    // A client may hold its body back until it gets this go-ahead. It is left out when body bytes
    // already here make it pointless.
    if (EqualsNoCase(req.Header("Expect"), "100-continue") &&
        (chunked ? buf.empty() : buf.size() < content_length)) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    if (chunked) {
      bool ok = true;
      for (;;) {
        size_t e = need_line(0);
        if (e == std::string::npos) {
          ok = false;
          break;
        }
        // For "5\r\nhello\r\n" the size line takes 3 bytes, then need(7) waits for the data and
        // its line end. Parsing stops at a ";", so chunk extensions are ignored.
        size_t size = std::strtoull(buf.substr(0, e).c_str(), nullptr, 16);
        buf.erase(0, e + 2);
        if (size == 0) {
          // Trailers, up to the empty line.
          for (;;) {
            size_t t = need_line(0);
            if (t == std::string::npos) {
              ok = false;
              break;
            }
            buf.erase(0, t + 2);
            if (t == 0) break;
          }
          break;
        }
        if (!need(size + 2)) {
          ok = false;
          break;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
      // The inner breaks leave only their own loops, so `ok` carries the failure out. A request
      // with an incomplete body is neither recorded nor answered.
      if (!ok) break;
    } else {
      if (!need(content_length)) break;
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
    }

    req.at = std::chrono::steady_clock::now();
    req.connection = id;
    // Chosen before recording: a test woken by WaitForRequests() may call SetAnswer() at once, and
    // that must not change the reply to this request.
    Answer a = PickAnswer(req.target);
    Record(std::move(req));

    if (a.delay.count() > 0) {
      WaitReadable(-1, static_cast<int>(a.delay.count()));
      if (Stopping()) break;
    }
    switch (a.mode) {
      case Answer::Mode::kNormal: {
        bool close = !keep_alive || a.close_after;
        if (!SendAll(fd, Head(a, a.body.size(), close) + a.body)) keep_alive = false;
        if (close) keep_alive = false;
        break;
      }
      case Answer::Mode::kCutOff:
      case Answer::Mode::kStall:
        // With a 10-byte body the head declares 26, so the client goes on expecting 16 bytes that
        // never come.
        SendAll(fd, Head(a, a.body.size() + kCutOffMissing, false) + a.body);
        keep_alive = false;
        if (a.mode == Answer::Mode::kCutOff) {
          ::shutdown(fd, SHUT_WR);
          break;
        }
        [[fallthrough]];
      case Answer::Mode::kSilent:
        // Hold the connection until the client gives up or Stop(); whatever
        // else it sends is dropped.
        keep_alive = false;
        while (read_more()) buf.clear();
        break;
      case Answer::Mode::kClose:
        keep_alive = false;
        break;
    }
  }

  std::scoped_lock lock(mu_);
  // Closed under the lock so that Stop() never shuts down a reused descriptor.
  ::close(fd);
  // The entry still exists: ReapFinished() erases it only once `done` is set, and Stop() only
  // after joining this thread.
  Conn& c = conns_[id];
  c.fd = -1;
  c.done = true;
}

// ---------------------------------------------------------------- answers and records

Answer FakeAdmin::PickAnswer(std::string_view target) const {
  std::scoped_lock lock(mu_);
  const Answer* best = &default_answer_;
  size_t best_len = 0;
  for (const auto& [suffix, a] : answers_) {
    // The first match replaces the default even when its suffix is empty, where 0 > 0 would fail.
    // Of "callback" (8) and "/api/callback" (13) the second wins, whichever was set first.
    // Different suffixes of equal length cannot both match, so there are no ties.
    if (EndsWith(target, suffix) && (best == &default_answer_ || suffix.size() > best_len)) {
      best = &a;
      best_len = suffix.size();
    }
  }
  return *best;
}

void FakeAdmin::SetAnswer(std::string_view path_suffix, Answer a) {
  std::scoped_lock lock(mu_);
  for (auto& [suffix, old] : answers_) {
    if (suffix == path_suffix) {
      old = std::move(a);
      return;
    }
  }
  answers_.emplace_back(std::string(path_suffix), std::move(a));
}

void FakeAdmin::SetDefaultAnswer(Answer a) {
  std::scoped_lock lock(mu_);
  default_answer_ = std::move(a);
}

void FakeAdmin::Record(RecordedRequest r) {
  {
    std::scoped_lock lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeAdmin::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeAdmin::RequestsEndingWith(std::string_view suffix) const {
  std::scoped_lock lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (EndsWith(r.target, suffix)) out.push_back(r);
  }
  return out;
}

bool FakeAdmin::WaitForRequests(std::string_view suffix, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Checked once before waiting and again after each Record(), so earlier requests count and an
  // `n` of 0 returns at once.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_) {
      if (EndsWith(r.target, suffix)) ++count;
    }
    return count >= n;
  });
}

size_t FakeAdmin::Connections() const {
  std::scoped_lock lock(mu_);
  return connections_;
}

void FakeAdmin::Clear() {
  std::scoped_lock lock(mu_);
  requests_.clear();
}

std::string FakeAdmin::BaseUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace orvane::testing
