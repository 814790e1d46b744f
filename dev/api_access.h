// Who may call the development admin's own API ("/dev/api/..."): a web page
// the developer has open must not drive it, and a page served under another
// name (DNS rebinding) must not read it.
//
//  - The calls that change something ("run", "kill") take only POST with
//    Content-Type application/json: a cross-site page cannot send that
//    without a preflight, which is never granted.
//  - A request with an Origin other than the admin's own, or with a Host
//    other than the address it listens on (or localhost, 127.0.0.1, [::1]
//    with its port), is refused. Listening on every interface, the Host is
//    not known in advance and the token below stands guard instead.
//  - Listening on anything but loopback, every call needs the token (sent as
//    ORVANE-ACCESS-TOKEN); without a token configured, every call is refused.
//
// Stateless: may be called from any thread.
#ifndef ORVANE_DEV_API_ACCESS_H_
#define ORVANE_DEV_API_ACCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace orvane::dev {

struct ApiAccess {
  std::string listen_host;  // as configured: "127.0.0.1", "[::1]", "", "0.0.0.0", ...
  uint16_t port = 0;        // the port listened on
  std::string token;        // the admin's token ("" when none)
};

// The host part of a "host:port" listen address, as written.
std::string ListenHost(std::string_view listen);
// True for an address written as numbers in 127.0.0.0/8 (also as
// ::ffff:127.x.y.z), for ::1 (with or without brackets) and for "localhost";
// false for any other name, "127.0.0.1.example.org" included.
bool IsLoopbackHost(std::string_view host);

// Why `request` for the API call `call` ("run", "runs", ...) is refused, or
// nothing when it may go ahead. The reason is meant for the reply.
std::optional<std::string> RefuseApiCall(const ApiAccess& access, std::string_view call,
                                         const internal::RouteRequest& request);

// The reason given for a missing or wrong token; a page that sees it asks
// the developer for the token.
inline constexpr std::string_view kTokenRefusal = "this admin needs its access token";

}  // namespace orvane::dev

#endif  // ORVANE_DEV_API_ACCESS_H_
