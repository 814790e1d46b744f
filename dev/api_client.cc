/*
 * Posts one API call to the admin and turns what can go wrong into a Failure. Call accepts any
 * reply that is a JSON object and names the admin's URL in its error texts; CallOk adds the demand
 * for code 200.
 */
#include "dev/api_client.h"

#include <chrono>
#include <utility>

#include "dev/dev_admin.h"

namespace orvane::dev {

// client_ is given base_, which works because base_ is declared first and so initialized first.
ApiClient::ApiClient(ApiClientConfig config)
    : base_(ExecutorBase(std::move(config.admin))),
      client_({.server_addr = base_,
               .access_token = std::move(config.token),
               .timeout = std::chrono::seconds(60),
               .ca_file = std::move(config.ca),
               .client_cert_file = std::move(config.cert),
               .client_key_file = std::move(config.key)}) {}

Result<JsonValue> ApiClient::Call(std::string_view name, const ApiArgs& args) const {
  const internal::PostResult r = client_.Post("/dev/api/" + std::string(name), EncodeArgs(args));
  if (!r.answered()) return Failure{"cannot reach the admin at " + base_ + ": " + r.text};
  if (r.kind == internal::PostResult::Kind::kBadAnswer) {
    return Failure{"the admin at " + base_ + " answered badly: " + r.text};
  }
  JsonValue v;
  if (std::string error = ParseJson(r.body, &v);
      !error.empty() || v.kind != JsonValue::kObject) {
    return Failure{"the admin at " + base_ + " answered something else than JSON: " +
                   r.body.substr(0, 200)};
  }
  return v;
}

Result<JsonValue> ApiClient::CallOk(std::string_view name, const ApiArgs& args) const {
  Result<JsonValue> reply = Call(name, args);
  // A reply without a "code" fails too, since a missing member reads as 0.
  if (reply.ok() && reply.value()["code"].Int() != 200) {
    return Failure{reply.value()["msg"].Str()};
  }
  return reply;
}

}  // namespace orvane::dev
