/*
 * Sends HTTP requests over a blocking socket and parses the replies, telling a complete reply from
 * a closed, late or malformed one. RoundTrip() connects if needed, sends, and calls ReadReply(),
 * which pulls bytes through Fill() into pending_ until the head and then the body are complete.
 * Bytes beyond one reply stay in pending_ for the next ReadReply(). One deadline covers a whole
 * reply, however many reads it takes. Connect() must have succeeded once before RoundTrip() can
 * reopen a closed connection by itself.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes digits only: an empty text, a sign or a space gives nullopt. In base 16 "1a" yields 1 * 16
// + 10 = 26.
std::optional<uint64_t> ParseNumber(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Host and Content-Length are filled in only where the caller gave none, so a test can send its
// own, even wrong ones. The body goes out as it is: with a Transfer-Encoding header the caller
// must have chunked it already.
std::string BuildRequest(const ClientRequest& request) {
  std::string wire = request.method + " " + request.target + " " + request.version + "\r\n";
  if (!HasHeader(request.headers, "Host")) wire += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : request.headers) wire += name + ": " + value + "\r\n";
  if (!request.body.empty() && !HasHeader(request.headers, "Content-Length") &&
      !HasHeader(request.headers, "Transfer-Encoding")) {
    wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  wire += "\r\n";
  wire += request.body;
  return wire;
}

std::ostream& operator<<(std::ostream& out, ReadResult result) {
  switch (result) {
    case ReadResult::kReply:
      return out << "kReply";
    case ReadResult::kClosed:
      return out << "kClosed";
    case ReadResult::kTimeout:
      return out << "kTimeout";
    case ReadResult::kBroken:
      return out << "kBroken";
  }
  return out << "ReadResult(" << static_cast<int>(result) << ")";
}

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

// Qualified because the member hides the HasHeader() function of this file inside the class.
bool HttpReply::HasHeader(std::string_view name) const { return testing::HasHeader(headers, name); }

std::string HttpReply::Describe() const {
  switch (result) {
    case ReadResult::kReply:
      return "reply " + std::to_string(status) + " " + reason + ", body of " +
             std::to_string(body.size()) + " bytes: \"" + body.substr(0, 200) + "\"";
    case ReadResult::kClosed:
      return "connection closed without a reply";
    case ReadResult::kTimeout:
      return "no reply in time" + (error.empty() ? "" : ": " + error);
    case ReadResult::kBroken:
      return "broken reply: " + error;
  }
  return "?";
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpClient::~HttpClient() { Close(); }

// Takes numeric addresses only; "localhost" is refused without a lookup. port_ and host_ change
// only on success, so after a failed call the client is closed but still knows the last address
// that worked.
bool HttpClient::Connect(uint16_t port, const std::string& host) {
  Close();
  error_.clear();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    error_ = "not a numeric address: " + host;
    return false;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = Errno("socket");
    return false;
  }
  // A blocked send gives up after the time limit rather than hanging.
  timeval limit{};
  // 2500 ms becomes 2 s and 500000 us. On Linux the limit, being set before connect(), bounds that
  // call too.
  limit.tv_sec = timeout_.count() / 1000;
  limit.tv_usec = (timeout_.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error_ = Errno("connect");
    ::close(fd);
    return false;
  }
  fd_ = fd;
  port_ = port;
  host_ = host;
  return true;
}

bool HttpClient::SendRaw(std::string_view bytes) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      error_ = Errno("send");
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Makes one successful read. kReply here means only that pending_ has grown, not that a reply is
// complete.
ReadResult HttpClient::Fill(Clock::time_point deadline, std::string* error) {
  if (fd_ < 0) {
    *error = "not connected";
    return ReadResult::kBroken;
  }
  for (;;) {
    // Rounded up so that a remainder of 0.4 ms still polls for 1 ms; rounded down it would count
    // as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadResult::kTimeout;
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *error = Errno("poll");
      return ReadResult::kBroken;
    }
    if (ready == 0) return ReadResult::kTimeout;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      pending_.append(chunk, static_cast<std::size_t>(got));
      return ReadResult::kReply;
    }
    // A reset counts as a close, since a peer that closes with unread data can cause one instead
    // of an orderly end.
    if (got == 0 || errno == ECONNRESET) return ReadResult::kClosed;
    *error = Errno("recv");
    return ReadResult::kBroken;
  }
}

HttpReply HttpClient::ReadReply(bool head_request) { return ReadReply(timeout_, head_request); }

HttpReply HttpClient::ReadReply(std::chrono::milliseconds timeout, bool head_request) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply;
  // Reads until `pending_` holds `size` bytes; a close there breaks the reply
  // unless nothing at all had arrived (`closed_ok`).
  auto need = [&](std::size_t size, bool closed_ok) {
    while (pending_.size() < size) {
      ReadResult got = Fill(deadline, &reply.error);
      if (got == ReadResult::kReply) continue;
      if (got == ReadResult::kClosed && !(closed_ok && pending_.empty())) {
        reply.error = "connection closed after " + std::to_string(pending_.size()) + " bytes";
        got = ReadResult::kBroken;
      }
      reply.result = got;
      return false;
    }
    return true;
  };

  // The head.
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!need(pending_.size() + 1, true)) return reply;
  }
  // A copy, because views into pending_ would dangle after the erase below.
  std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);

  std::string_view rest = head;
  std::size_t eol = rest.find("\r\n");
  std::string_view status_line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  std::size_t space1 = status_line.find(' ');
  if (space1 == std::string_view::npos) {
    reply.error = "bad status line: " + std::string(status_line);
    return reply;
  }
  reply.version = std::string(status_line.substr(0, space1));
  std::string_view after = status_line.substr(space1 + 1);
  std::size_t space2 = after.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, `after` is "200 OK" and its space at 3 splits
  // code from reason. Without a reason the code runs to the end of the line. Requiring three
  // digits keeps the value well within int.
  std::optional<uint64_t> status = ParseNumber(after.substr(0, space2), 10);
  if (!status || after.substr(0, space2).size() != 3) {
    reply.error = "bad status line: " + std::string(status_line);
    return reply;
  }
  reply.status = static_cast<int>(*status);
  if (space2 != std::string_view::npos) reply.reason = std::string(after.substr(space2 + 1));
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      reply.error = "bad header line: " + std::string(line);
      return reply;
    }
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(Trim(line.substr(colon + 1))));
  }

  // The body.
  const bool no_body =
      head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  // These replies end with the head, whatever Content-Length they declare. An interim 100 is
  // returned as a reply of its own, and the next ReadReply() gets the final one.
  if (no_body) {
    reply.result = ReadResult::kReply;
    return reply;
  }
  if (EqualsIgnoreCase(reply.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos) {
        if (!need(pending_.size() + 1, false)) return reply;
      }
      std::string_view size_text = std::string_view(pending_).substr(0, line_end);
      size_text = size_text.substr(0, size_text.find(';'));
      std::optional<uint64_t> size = ParseNumber(Trim(size_text), 16);
      if (!size) {
        reply.error = "bad chunk size: " + std::string(size_text);
        return reply;
      }
      // A chunk stays in pending_ until it is complete. For "5\r\nhello\r\n" line_end is 1, so
      // need() waits for 1 + 2 + 5 + 2 = 10 bytes and the data starts at 3. `size_text` points
      // into pending_ and must not be used after this call, which may reallocate it.
      if (!need(line_end + 2 + *size + 2, false)) return reply;
      reply.body.append(pending_, line_end + 2, *size);
      pending_.erase(0, line_end + 2 + *size + 2);
      if (*size == 0) break;  // trailers are not supported
    }
  } else if (reply.HasHeader("Content-Length")) {
    std::optional<uint64_t> length = ParseNumber(reply.Header("Content-Length"), 10);
    if (!length) {
      reply.error = "bad Content-Length: " + reply.Header("Content-Length");
      return reply;
    }
    if (!need(*length, false)) return reply;
    reply.body = pending_.substr(0, *length);
    pending_.erase(0, *length);
  } else {
    // With neither header the body runs until the peer closes, so here a close is success. On a
    // timeout the bytes read so far stay in pending_ and reply.body stays empty.
    for (;;) {
      ReadResult got = Fill(deadline, &reply.error);
      if (got == ReadResult::kClosed) break;
      if (got != ReadResult::kReply) {
        reply.result = got;
        return reply;
      }
    }
    reply.body = std::move(pending_);
    // A moved-from string has an unspecified value, and leftovers would be taken for the start of
    // the next reply.
    pending_.clear();
  }
  reply.result = ReadResult::kReply;
  return reply;
}

HttpReply HttpClient::RoundTrip(const ClientRequest& request) {
  // Reconnects only after Close(); a connection that the peer ended still has its fd_ and shows up
  // as a failed send or read. Connect() gets a reference to host_ itself, so Close() must leave
  // host_ alone.
  if (fd_ < 0 && (port_ == 0 || !Connect(port_, host_))) {
    HttpReply reply;
    reply.error = port_ == 0 ? "never connected" : error_;
    return reply;
  }
  if (!Send(request)) {
    HttpReply reply;
    reply.error = error_;
    return reply;
  }
  // A reply to HEAD may declare a Content-Length without sending a body, and waiting for one would
  // run into the timeout.
  return ReadReply(request.method == "HEAD");
}

// The peer reads end of input, while its reply can still be received here.
void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly. pending_ is emptied so that bytes from the old connection cannot pass
// for a reply on the next one.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

}  // namespace orvane::testing
