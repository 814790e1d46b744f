#include "executor/ops_server.h"

#include <memory>
#include <utility>

namespace orvane::internal {

namespace {

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

HttpServerConfig OpsServerConfig(std::string address, OpsEndpoints endpoints) {
  auto ep = std::make_shared<const OpsEndpoints>(std::move(endpoints));
  HttpServerConfig cfg;
  cfg.address = std::move(address);
  cfg.routes["/healthz"] = [](ReplyWriter& w, const RouteRequest&) {
    w.WriteReply(200, kText, "ok\n");
  };
  cfg.routes["/readyz"] = [ep](ReplyWriter& w, const RouteRequest&) {
    const std::string why = ep->not_ready();
    if (why.empty()) {
      w.WriteReply(200, kText, "ready\n");
    } else {
      w.WriteReply(503, kText, why + "\n");
    }
  };
  cfg.routes["/metrics"] = [ep](ReplyWriter& w, const RouteRequest&) {
    w.WriteReply(200, kExposition, ep->metrics());
  };
  // Probes and scrapes send no body.
  cfg.max_body = 64u << 10;
  // The executor's time limits (the defaults), and a bound of its own: a
  // scraper and a probe or two, never the executor port's share.
  cfg.max_connections = 64;
  return cfg;
}

}  // namespace orvane::internal
