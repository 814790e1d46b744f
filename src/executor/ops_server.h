// The operators' listener: /healthz, /readyz and /metrics on an address of
// its own, apart from the executor's port (whose routes and 404s stay as
// they are). It has no access-token guard: bind it where only the platform
// reaches it. The server's caller rule applies (no web page may call it,
// unless the executor's AllowedOrigins lists it).
//
//   GET /healthz  200 "ok\n" while the process serves.
//   GET /readyz   200 "ready\n", or 503 with the reason on one line (the
//                 executor's port not served, a stop, no registration).
//   GET /metrics  200, the exposition (text format 0.0.4).
// Any method is answered the same way; a HEAD request gets no body.
//
//   HttpServer ops(OpsServerConfig("127.0.0.1:9190", {.not_ready = ..., .metrics = ...}));
//   if (std::error_code ec = ops.Start()) { ... }
#ifndef ORVANE_SRC_EXECUTOR_OPS_SERVER_H_
#define ORVANE_SRC_EXECUTOR_OPS_SERVER_H_

#include <functional>
#include <string>

#include "http/http_server.h"

namespace orvane::internal {

struct OpsEndpoints {
  // Why the executor is not ready; "" when it is. Called on a serving thread.
  std::function<std::string()> not_ready;
  // The metrics exposition. Called on a serving thread.
  std::function<std::string()> metrics;
};

// The server's configuration for `address` ("host:port", as the executor's).
HttpServerConfig OpsServerConfig(std::string address, OpsEndpoints endpoints);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_OPS_SERVER_H_
