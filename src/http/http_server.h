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
//   1. read the head (within head_timeout of the accept on a new
//      connection, TLS handshake included, or idle_timeout of the last reply
//      on a kept one, else a close without a reply; head limited to
//      kHeadLimit, 64 KiB: larger gets 431 and a close; the heads still
//      arriving hold at most max_head_bytes in all, past which the oldest
//      are closed without a reply; a malformed head, or a Transfer-Encoding
//      other than one "chunked", gets 400 and a close);
//   2. the caller rule (CallerRule in http_types.h): a request a browser
//      was made to send gets 403; no handler runs;
//   3. clean the path: doubled slashes, "." or ".." segments get a 301 to the
//      cleaned path (query kept; a backslash, a control byte or a leading
//      "//" of the target is percent-encoded); no handler runs. Not with
//      clean_paths off;
//   4. exact path match against the routes (the query plays no part), else
//      the fallback when there is one, else 404 "404 page not found\n" with
//      "Content-Type: text/plain; charset=utf-8" and
//      "X-Content-Type-Options: nosniff";
//   5. the guard sees the head only; when it returns a body the request is
//      refused with that body (status 200), the request body is never read
//      (no "100 Continue" is sent). After a 403, a 301, a 404 or a refusal
//      the connection closes if a body was due, since it was not read;
//   6. "Expect: 100-continue" is answered, then the whole body is read
//      before the handler runs, each part within body_timeout of the last. A body declared above max_body is not read:
//      the handler gets an empty body with `body_error` set. A body that
//      breaks off, has bad chunked framing or grows past max_body gives the
//      bytes received so far (none for the latter) and `body_error`. After
//      any body error the connection closes once the reply is out;
//   7. the handler runs on the lane's thread and writes its reply
//      through a ReplyWriter, which starts an asynchronous write at once
//      (the handler goes on meanwhile) with status 200 and "Content-Type: text/plain;
//      charset=utf-8", keep-alive as the client asked (HTTP/1.0 and 1.1
//      alike). A handler that writes nothing gets an empty 200 reply when it
//      returns. The write must finish within write_timeout of the moment the
//      head was read; past that the connection is closed and the reply is
//      dropped. A handler that throws gets its connection closed (after its
//      reply, if it wrote one). The next request is read once both the
//      handler has returned and the write is done.
// Every reply goes through the connection's stream, TLS when the config
// has credentials. Past max_connections open connections a new one is
// closed at once.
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
#ifndef ORVANE_SRC_HTTP_HTTP_SERVER_H_
#define ORVANE_SRC_HTTP_HTTP_SERVER_H_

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

#include "http/http_types.h"

namespace orvane::internal {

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
  // The bytes that request heads still arriving hold in all.
  std::size_t TEST_HeadBytes();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_SERVER_H_
