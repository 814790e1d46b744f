// The executor's HTTP/1.1 service. This header is free of Boost so that the
// rest of the runtime compiles quickly; Beast and Asio live in the server's
// own units (http_server.cc, http_connection.cc, http_lanes.cc).
//
// Connections are dealt to a few event-driven lanes (one per core), whose
// threads read every request without blocking and run the handlers inline;
// a client that sends slowly holds no thread. A handler may block (waiting
// for the executor lock, a slow log handler): a watchdog then gives its lane
// another thread within a few tens of milliseconds, so it stalls only its
// own connection, up to a cap on such threads (see http_lanes.h). Per
// request, in order:
//   1. read the head (no read time limit; head limited to 1 MiB + 4 KiB:
//      larger gets 431 and a close; a malformed head gets 400 and a close);
//   2. clean the path: doubled slashes, "." or ".." segments get a 301 to the
//      cleaned path (query kept); no handler runs. Not with clean_paths off;
//   3. exact path match against the routes (the query plays no part), else
//      the fallback when there is one, else 404 "404 page not found\n" with
//      "Content-Type: text/plain; charset=utf-8" and
//      "X-Content-Type-Options: nosniff";
//   4. the guard sees the head only; when it returns a body the request is
//      refused with that body (status 200), the request body is never read
//      (no "100 Continue" is sent). After a 301, a 404 or a refusal the
//      connection closes if a body was due, since it was not read;
//   5. "Expect: 100-continue" is answered, then the whole body is read
//      before the handler runs. A body declared above max_body is not read:
//      the handler gets an empty body with `body_error` set. A body that
//      breaks off, has bad chunked framing or grows past max_body gives the
//      bytes received so far (none for the latter) and `body_error`. After
//      any body error the connection closes once the reply is out;
//   6. the handler runs on the lane's thread and writes its reply
//      through a ReplyWriter, which sends it at once (before the handler
//      returns) with status 200 and "Content-Type: text/plain;
//      charset=utf-8", keep-alive as the client asked (HTTP/1.0 and 1.1
//      alike). A handler that writes nothing gets an empty 200 reply when it
//      returns. The write must finish within write_timeout of the moment the
//      head was read; past that the connection is closed and the reply is
//      dropped. A handler that throws gets its connection closed.
// Every method reaches the handlers; a HEAD request gets the reply's length
// without its body. A connection that closes after its last reply first
// reads and drops what the client still sends, for up to half a second, on
// its lane (no thread waits for it).
//
// Usage:
//   HttpServerConfig config;
//   config.address = ":9999";
//   config.routes["/run"] = [](ReplyWriter& w, const RouteRequest& r) { w.Write(Handle(r)); };
//   HttpServer server(std::move(config));
//   if (std::error_code ec = server.Start()) { ... "listen tcp :9999: " + ec.message() ... }
#ifndef ORVANE_SRC_HTTP_SERVER_H_
#define ORVANE_SRC_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "reply_writer.h"

namespace orvane::internal {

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

struct HttpServerConfig {
  // "host:port", split at the last colon; an empty host means every
  // interface (IPv6 and IPv4); "[v6]:port" for IPv6 literals; a host name
  // listens on the first of its addresses that binds, IPv4 ones first.
  // Port "0" (or empty) picks a free port.
  std::string address;
  std::map<std::string, RouteHandler> routes{};  // exact paths, e.g. "/run"
  RouteGuard guard{};                            // may be empty: everything passes
  std::chrono::milliseconds write_timeout{3000};
  std::size_t max_body = 16u << 20;  // 16 MiB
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
  // handlers past the cap on lane threads. Called on the server's threads,
  // rarely (once per episode); what it throws is dropped. May be empty.
  std::function<void(std::string_view message)> log_error{};
};

// Thread-safe: Start, port and Stop may be called from any thread, Stop more
// than once. Destruction stops.
class HttpServer {
 public:
  explicit HttpServer(HttpServerConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves, binds and listens, then starts the lanes, which accept.
  // Returns the system's reason when the address cannot be bound (then
  // nothing is accepted); the text of that error names no address (the
  // caller adds it). A second Start, or a Start after Stop, returns
  // std::errc::operation_not_permitted.
  std::error_code Start();
  // The bound port; 0 before a successful Start.
  uint16_t port() const;
  // Stops accepting, shuts every open connection and waits until every
  // handler has returned and every thread of the server has ended. Used by
  // tests; the executor itself never stops its server. The handlers (and what they captured)
  // are released before it returns.
  // REQUIRES: not called from a handler (it would wait for itself).
  void Stop();

  // Makes the set-up of the next `count` accepted connections throw, as
  // running out of memory would.
  void TEST_FailConnectionSetups(int count);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_SERVER_H_
