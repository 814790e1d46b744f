// What the HTTP server does with a request once its head is read, decided
// without a socket: redirect to the cleaned path, answer 404, refuse with
// the guard's body, or hand the request to a route (reading its body first,
// unless it is declared too large). The connection carries the decision
// out; see the steps listed in http_server.h.
//
//   RouteDecision d = DecideRoute(config, head, facts);
//   if (d.action == RouteDecision::kReply) ... send d.reply ...
#ifndef ORVANE_SRC_HTTP_HTTP_ROUTE_H_
#define ORVANE_SRC_HTTP_HTTP_ROUTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_reply.h"
#include "http/http_types.h"

namespace orvane::internal {

inline constexpr char kNotFoundBody[] = "404 page not found\n";
inline constexpr char kBodyTooLarge[] = "http: request body too large";

// One of the server's own replies: a head's fields and its body.
struct OwnReply {
  int status = 200;
  std::string_view content_type = kTextPlain;  // a literal; empty: none
  std::string location;                        // empty: none
  bool nosniff = false;
  std::string body;
};

// What the parser found in the head beside the request's fields.
struct HeadFacts {
  bool keep_alive = true;  // as the client asked (the version's default otherwise)
  bool body_declared = false;  // a non-zero Content-Length, or chunked
  std::optional<std::uint64_t> content_length;  // none when chunked or absent
};

// Where the server listens, once bound: what the caller rule (http_types.h)
// checks a Host against.
struct ListenFacts {
  bool loopback = false;  // the bound address is a loopback one
  std::string host;       // the configured host, lower case, "[v6]" bracketed
  std::uint16_t port = 0;
};

struct RouteDecision {
  enum Action {
    kReply,         // send `reply`; no handler runs, a declared body is not read
    kCall,          // read the body (if declared), then call `handler`
    kCallTooLarge,  // the declared body exceeds max_body: call `handler` without
                    // reading it, with body_error set; the connection then closes
  };
  Action action = kReply;
  OwnReply reply;                        // for kReply
  const RouteHandler* handler = nullptr;  // for kCall and kCallTooLarge; points into the config
  bool keep_alive = false;               // whether the connection may serve another request
  // Set when the caller rule refused the request (a 403 in `reply`): why,
  // for the server's log.
  std::string refusal;
};

// Decides for the request whose head is `head` (body empty), on a server
// listening as `listen` says. Calls the config's guard for routed paths (and
// for the fallback), on the calling thread; a guard that throws throws out
// of here.
RouteDecision DecideRoute(const HttpServerConfig& config, const RouteRequest& head,
                          const HeadFacts& facts, const ListenFacts& listen = {});

// Why the caller rule refuses `head` on a server listening as `listen`;
// nothing when it passes. Looks at the Origin and Host fields only.
std::optional<std::string> RefuseCaller(const CallerRule& rule, const ListenFacts& listen,
                                        const RouteRequest& head);

// A redirect target made safe to send: a backslash, a space, control bytes
// and bytes above 0x7e are percent-encoded (browsers read "/\host" as
// "//host", another site), and a leading "//" (a host of its own) becomes
// "/%2F".
std::string SafeLocation(std::string_view location);

// The path part of a request target: the query is cut off, and an absolute
// target ("http://host/run") gives its path.
std::string_view PathOf(std::string_view target);

// Lexical cleaning of a rooted path: repeated slashes collapse, "." segments
// vanish, ".." removes the segment before it (never climbing above the
// root). A trailing slash is kept unless the result is the root itself.
std::string CleanPath(std::string_view path);

// Escapes & < > " ' for HTML text and attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_ROUTE_H_
