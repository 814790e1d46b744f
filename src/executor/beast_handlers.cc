// The public handlers for an application's own Beast server. Only this file
// and the HTTP server include Beast.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "executor/executor.h"
#include "http/http_route.h"
#include "wire/protocol.h"

namespace orvane::internal {

namespace {

namespace http = boost::beast::http;

// Fills `writer` as the runtime's own server would: the body, and the text
// label when the application has set no content type.
void Fill(HttpResponse& writer, const std::string& body) {
  if (writer.find(http::field::content_type) == writer.end()) {
    writer.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  writer.body() = body;
  writer.prepare_payload();
}

RouteRequest Convert(const orvane::HttpRequest& request) {
  RouteRequest r;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  auto token = request.find(kAccessTokenHeader);
  if (token != request.end()) r.access_token = std::string(token->value());
  auto origin = request.find(http::field::origin);
  if (origin != request.end()) r.origin = std::string(origin->value());
  r.body = request.body();
  return r;
}

}  // namespace

// The Origin rule (the Host is the application server's to judge), the
// access-token guard, then the handler, as the runtime's own routes do.
static void Serve(executor& e, void (executor::*handler)(ReplyWriter&, const RouteRequest&),
           HttpResponse& writer, const orvane::HttpRequest& request) {
  RouteRequest r = Convert(request);
  if (std::optional<std::string> why = e.refuseOrigin(r)) {
    writer.result(http::status::forbidden);
    Fill(writer, "403 Forbidden: " + *why + "\n");
    return;
  }
  if (std::optional<std::string> refusal = e.guard(r.access_token)) {
    Fill(writer, *refusal);
    return;
  }
  StringReplyWriter w;
  (e.*handler)(w, r);
  Fill(writer, w.body());
}

std::optional<std::string> executor::refuseOrigin(const RouteRequest& request) const {
  CallerRule rule;
  rule.allowed_origins = opts.AllowedOrigins;
  return RefuseCaller(rule, ListenFacts{}, request);
}

void executor::RunTask(HttpResponse& writer, const orvane::HttpRequest& request) {
  Serve(*this, &executor::runTask, writer, request);
}

void executor::KillTask(HttpResponse& writer, const orvane::HttpRequest& request) {
  Serve(*this, &executor::killTask, writer, request);
}

void executor::TaskLog(HttpResponse& writer, const orvane::HttpRequest& request) {
  Serve(*this, &executor::taskLog, writer, request);
}

}  // namespace orvane::internal
