// The executor's HTTP/1.1 service. This header is free of Boost so that the
// rest of the runtime compiles quickly; Beast and Asio live in the .cc only.
//
// Connections are dealt to a few event-driven lanes (one per core), whose
// threads read every request without blocking and run the handlers inline;
// a client that sends slowly holds no thread. A handler may block (waiting
// for the executor lock, a slow log handler): a watchdog then gives its lane
// another thread within a few tens of milliseconds, so it stalls only its
// own connection. Per request, in order:
//   1. read the head (no read time limit; head limited to 1 MiB + 4 KiB:
//      larger gets 431 and a close; a malformed head gets 400 and a close);
//   2. clean the path: doubled slashes, "." or ".." segments get a 301 to the
//      cleaned path (query kept); no handler runs;
//   3. exact path match against the routes (the query plays no part), else
//      404 "404 page not found\n" with "Content-Type: text/plain;
//      charset=utf-8" and "X-Content-Type-Options: nosniff";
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
// without its body.
//
// Usage:
//   HttpServerConfig config;
//   config.address = ":9999";
//   config.routes["/run"] = [](ReplyWriter& w, const HttpRequest& r) { w.Write(Handle(r)); };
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
#include <system_error>

#include "reply_writer.h"

namespace orvane::internal {

// What a route handler sees of a request.
struct HttpRequest {
  std::string method;        // "POST", "GET", ...
  std::string target;        // the request target as sent, query included
  std::string access_token;  // the first "ORVANE-ACCESS-TOKEN" field, name in any case
                             // ("" when missing)
  std::string body;          // the whole body, or what arrived before an error
  std::string body_error;    // non-empty when reading the body failed
};

// Writes the reply body through `writer` (see ReplyWriter), which is valid
// only until the handler returns. Runs on a lane's thread, several at once
// for different connections; may block (that stalls only its own
// connection, once the watchdog has noticed).
using RouteHandler = std::function<void(ReplyWriter& writer, const HttpRequest& request)>;
// Sees the head only (body empty), on a lane's thread, for routed paths
// only. Returns a reply body to refuse the request, nothing to pass it.
using RouteGuard = std::function<std::optional<std::string>(const HttpRequest& head)>;

struct HttpServerConfig {
  // "host:port", split at the last colon; an empty host means every
  // interface (IPv6 and IPv4); "[v6]:port" for IPv6 literals; a host name
  // listens on the first of its addresses that binds, IPv4 ones first.
  // Port "0" (or empty) picks a free port.
  std::string address;
  std::map<std::string, RouteHandler> routes{};  // exact paths, e.g. "/run"
  RouteGuard guard{};                            // may be empty: everything passes
  // false: no 301 for unclean paths; the path is routed as it came.
  bool clean_paths = true;
  // When set, handles every path without an exact route instead of the 404
  // (the guard applies to it too).
  RouteHandler fallback{};
  std::chrono::milliseconds write_timeout{3000};
  std::size_t max_body = 16u << 20;  // 16 MiB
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_SERVER_H_
