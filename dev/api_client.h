// ApiClient: orvane-dev's commands' side of the development admin's API
// ("/dev/api/<name>"), over the runtime's admin client (HTTP or HTTPS, with
// the admin's token).
//
//   ApiClient api({.admin = "http://127.0.0.1:20061"});
//   Result<JsonValue> list = api.CallOk("executors", {});
//   if (!list.ok()) return list.failure();  // text and exit status 2
//
// Thread-compatible: one thread at a time calls an ApiClient.
#ifndef ORVANE_DEV_API_CLIENT_H_
#define ORVANE_DEV_API_CLIENT_H_

#include <string>
#include <string_view>

#include "admin/admin_client.h"
#include "dev/api.h"
#include "dev/result.h"

namespace orvane::dev {

struct ApiClientConfig {
  std::string admin;        // the admin's URL; an empty host is 127.0.0.1
  std::string token{};      // the admin's access token
  std::string ca{};         // for an https admin: the CA file (PEM), empty for the system's
  std::string cert{};       // a client certificate and its key (PEM), both or neither
  std::string key{};
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientConfig config);

  // The reply of "/dev/api/<name>", a JSON object. Fails (exit status 2)
  // when the admin cannot be reached or answers anything else.
  Result<JsonValue> Call(std::string_view name, const ApiArgs& args) const;
  // The same, and fails with the reply's "msg" when its "code" is not 200
  // (no executor to choose, a bad request).
  Result<JsonValue> CallOk(std::string_view name, const ApiArgs& args) const;

  const std::string& base() const { return base_; }

 private:
  const std::string base_;
  const internal::AdminClient client_;
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_API_CLIENT_H_
