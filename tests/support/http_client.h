// A tiny blocking HTTP/1.x client for loopback tests, on plain POSIX sockets.
//
// It speaks just enough HTTP to drive a server from a test: send a built
// request or any raw bytes (a malformed head, a body in pieces), read one
// reply at a time (interim "100 Continue" replies included), and tell a
// reply apart from a connection that the server closed without one. Every
// read has a time limit, so a test never hangs on a server that says
// nothing.
//
// Not thread-safe: one HttpClient per thread. Usage:
//
//   HttpClient client;
//   ASSERT_TRUE(client.Connect(port)) << client.error();
//   HttpReply reply = client.RoundTrip({.method = "POST", .target = "/run", .body = "{}"});
//   ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
//   EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
#ifndef ORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_
#define ORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string version = "HTTP/1.1";
  // Sent in this order, after "Host: 127.0.0.1" unless the list has a Host
  // of its own. "Content-Length" is added for a
  // non-empty body unless the list has a "Content-Length" or
  // "Transfer-Encoding" of its own.
  HeaderList headers{};
  std::string body{};
};

// The request's bytes on the wire.
std::string BuildRequest(const ClientRequest& request);

enum class ReadResult {
  kReply,    // a whole reply was read
  kClosed,   // the server closed (or reset) the connection before any byte of a reply
  kTimeout,  // no whole reply within the time limit; the connection is still open
  kBroken,   // a reply broke off, could not be parsed, or the socket failed
};

// "kReply", "kClosed", ...: so that test failures name the value.
std::ostream& operator<<(std::ostream& out, ReadResult result);

struct HttpReply {
  ReadResult result = ReadResult::kBroken;
  std::string error;    // what went wrong, when result != kReply
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;  // in the order received
  std::string body{};

  // The first value of the header `name`, matched without regard to case;
  // "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A one-line summary for failure messages.
  std::string Describe() const;
};

class HttpClient {
 public:
  // `timeout` bounds each ReadReply (and each blocked send) unless a call
  // gives its own.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects to `host` (a numeric IPv4 or IPv6 address) on `port`, closing
  // any earlier connection. On failure returns false and sets error().
  bool Connect(uint16_t port, const std::string& host = "127.0.0.1");
  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`. Returns false (and sets error()) when the
  // connection fails or the send stays blocked past the time limit.
  bool SendRaw(std::string_view bytes);
  bool Send(const ClientRequest& request) { return SendRaw(BuildRequest(request)); }

  // Reads the next reply: a 1xx reply is returned on its own. A reply to a
  // HEAD request carries no body whatever its Content-Length says: pass
  // `head_request`. Without Content-Length or chunked framing the body runs
  // until the server closes.
  HttpReply ReadReply(bool head_request = false);
  HttpReply ReadReply(std::chrono::milliseconds timeout, bool head_request = false);

  // Send, then ReadReply; connects first when not connected (to the last
  // port, or fails when there was none).
  HttpReply RoundTrip(const ClientRequest& request);

  // Ends our sending side (the server reads end of stream) and keeps reading.
  void ShutdownWrite();
  void Close();

  // The reason for the last failed Connect or Send.
  const std::string& error() const { return error_; }

 private:
  // Waits for more bytes into pending_ until `deadline`. Returns kReply when
  // some arrived, else kClosed, kTimeout or kBroken.
  ReadResult Fill(std::chrono::steady_clock::time_point deadline, std::string* error);

  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string host_;
  std::string pending_;  // bytes received and not yet part of a returned reply
  std::string error_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_
