// What the HTTP server and its connections share with the code that uses
// them: the request a handler sees, the handler and guard types, and the
// server's configuration. Below both http_server.h and http_connection.h, so
// that a connection never reaches up into the server. Free of Boost.
#ifndef ORVANE_SRC_HTTP_HTTP_TYPES_H_
#define ORVANE_SRC_HTTP_HTTP_TYPES_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply_writer.h"

namespace orvane::internal {

class TlsCredentials;

// What a route handler sees of a request (not the public orvane::HttpRequest,
// which is a Beast message for applications that serve the endpoints).
struct RouteRequest {
  std::string method;        // "POST", "GET", ...
  std::string target;        // the request target as sent, query included
  std::string access_token;  // the first kAccessTokenHeader field, name in any case
                             // ("" when missing)
  std::string body;          // the whole body, or what arrived before an error
  std::string body_error;    // non-empty when reading the body failed
  // The first Content-Type, Origin and Host fields as sent ("" when missing),
  // for handlers that decide who may call them (the development admin).
  std::string content_type;
  std::string origin;
  std::string host;
};

// Writes the reply body through `writer` (see ReplyWriter), which is valid
// only until the handler returns. Runs on a lane's thread, several at once
// for different connections; may block (that stalls only its own
// connection, once the watchdog has noticed).
using RouteHandler = std::function<void(ReplyWriter& writer, const RouteRequest& request)>;
// Sees the head only (body empty), on a lane's thread, for routed paths
// only. Returns a reply body to refuse the request, nothing to pass it.
using RouteGuard = std::function<std::optional<std::string>(const RouteRequest& head)>;

// Who may call: the server's answer to requests that a web page makes a
// browser send (a cross-site form or no-cors fetch, or a page whose name was
// rebound to a loopback address). For the paths it applies to, before any
// redirect, route or guard, and without reading a body:
//  - a request with an Origin field that is not in allowed_origins
//    (compared without regard to case) gets 403. The admin and our own
//    clients send no Origin; browsers send one on every cross-site POST;
//  - while the server listens on a loopback address, a request whose Host
//    names anything other than the listen host, "localhost", "127.0.0.1" or
//    "[::1]" (with the bound port or without one) gets 403. A request with
//    no Host passes: browsers always send one.
// Each refusal goes to log_error (rate-limited) and on_reply (status 403).
struct CallerRule {
  // Origins allowed to call, as browsers send them ("https://ops.example");
  // empty (the default): none.
  std::vector<std::string> allowed_origins{};
  // The paths the rule applies to; empty (the default): every path.
  std::function<bool(std::string_view path)> applies_to{};
};

struct HttpServerConfig {
  // "host:port", split at the last colon; an empty host means every
  // interface (IPv6 and IPv4); "[v6]:port" for IPv6 literals; a host name
  // listens on the first of its addresses that binds, IPv4 ones first.
  // Port "0" (or empty) picks a free port.
  std::string address;
  std::map<std::string, RouteHandler> routes{};  // exact paths, e.g. "/run"
  RouteGuard guard{};                            // may be empty: everything passes
  std::chrono::milliseconds write_timeout{3000};
  // Time limits on reading, near the usual defaults of web servers. A new
  // connection has head_timeout from its accept to a whole request head
  // (the TLS handshake included); a kept-alive connection has idle_timeout
  // from its last reply to the whole next head; a body must bring some
  // bytes every body_timeout. Past a limit the connection is closed
  // without a reply.
  std::chrono::milliseconds head_timeout{60'000};
  std::chrono::milliseconds idle_timeout{75'000};
  std::chrono::milliseconds body_timeout{60'000};
  // At most this many connections are open at once (lingering closes
  // included); past it a new connection is closed at once, and one line per
  // episode goes to log_error. 0: DefaultConnectionBound().
  std::size_t max_connections = 0;
  // When set, the port speaks TLS only (see tls_credentials.h); a client
  // that does not complete the handshake is closed without a reply.
  std::shared_ptr<TlsCredentials> tls{};
  std::size_t max_body = 16u << 20;  // 16 MiB
  // The bytes that request heads still arriving may hold, across every
  // connection (each head is limited to kHeadLimit, 64 KiB, on its own).
  // Past it the connections whose heads began first are closed without a
  // reply, and log_error is told (rate-limited). 0: kDefaultHeadBytes.
  std::size_t max_head_bytes = 0;
  CallerRule callers{};
  // False: no 301, the path is routed as it came.
  bool clean_paths = true;
  // When set, serves every path with no exact route instead of the 404; the
  // guard sees its requests too.
  RouteHandler fallback{};
  // Called once per reply the server sends (any status: its own 301, 400,
  // 404, 431 and refusals, and every handler's reply) with the request's
  // path ("" when the head could not be parsed), on the serving thread,
  // after the whole reply is with the kernel. A reply that is dropped (past
  // the write limit, a broken connection) is not counted. Must be quick;
  // what it throws is dropped.
  std::function<void(std::string_view path, int status)> on_reply{};
  // Told of what goes wrong beside a request, which has no one else to tell:
  // a connection that could not be set up, an accept that fails, blocked
  // handlers past the cap on lane threads, and what goes past a bound or
  // rule (a head too large, heads closed for the bound on their bytes, a
  // refused Transfer-Encoding, a refused caller). Called on the server's
  // threads, rarely: once per episode, or at most one line of each kind
  // every few seconds with a count of those left untold. What it throws is
  // dropped. May be empty.
  std::function<void(std::string_view message)> log_error{};
};

// A request head (request line and fields) may take this much; past it the
// request gets 431 and the connection closes.
inline constexpr std::size_t kHeadLimit = 64u << 10;
// The bound on the bytes of unfinished heads when none is set: room for 256
// heads at their limit.
inline constexpr std::size_t kDefaultHeadBytes = 16u << 20;

// The connection bound used when none is set: the descriptor limit
// (RLIMIT_NOFILE) less a quarter of it and 64 more, which stay for the
// reports, the run logs, the commands' pipes and the listeners; at least 16.
std::size_t DefaultConnectionBound();

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_TYPES_H_
