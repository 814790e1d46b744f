// DevAdmin: a stand-in for the central admin, for development on one
// machine. One HTTP server answers
//  - the executors' calls, on any path ending in "/api/registry",
//    "/api/registryRemove" or "/api/callback" (so a base address with a
//    trailing slash, which doubles the slash, works), with
//    {"code":200,"msg":null}; when a token is set, a call without it gets
//    {"code":500,"msg":"The access token is wrong."} and changes nothing;
//  - the page at "/" (with "/app.js" and "/style.css");
//  - the JSON API under "/dev/api/" that the page and `orvane-dev` use:
//    executors, runs, run, kill, log (see docs/dev-admin.md, "Its JSON API"), behind the
//    checks of api_access.h.
// Starting a run, killing one and reading a log post to the executor's
// "/run", "/kill" and "/log" from the server's handler thread, each bounded
// by `executor_timeout`; a broadcast posts its runs from threads of its own
// (at most kMaxBroadcast), joined before the handler returns. Only
// executors that registered are ever called.
//
// Thread-safe as HttpServer is: Start, port and Stop from any thread.
#ifndef ORVANE_DEV_DEV_ADMIN_H_
#define ORVANE_DEV_DEV_ADMIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "admin/admin_client.h"
#include "dev/admin_state.h"
#include "dev/api.h"
#include "dev/api_access.h"
#include "dev/routing.h"
#include "wire/dto.h"
#include "http/http_server.h"

namespace orvane::dev {

struct DevAdminConfig {
  std::string listen = "127.0.0.1:20061";  // "host:port"; port 0 picks one
  std::string token;                       // "": every call passes
  std::chrono::milliseconds executor_timeout{10'000};
  // TLS (PEM files). With a certificate and key the admin serves HTTPS, and
  // presents them as its client certificate to executors that ask for one.
  // With a client CA, callers must show a certificate it signed; the admin
  // also trusts executors' certificates signed by it.
  std::string tls_cert{};
  std::string tls_key{};
  std::string tls_client_ca{};
  // Where a line for the developer goes (an executor forgotten past the
  // bound); null: standard error. Called from the server's handler threads.
  std::function<void(const std::string&)> note{};
};

// "http://:9998" (an executor that registered without a host) becomes
// "http://127.0.0.1:9998"; trailing slashes go, since "/run" is appended.
std::string ExecutorBase(std::string address);

// The code and message of an executor's "/run" or "/kill" reply: an object,
// or the one-element list that a refused run gets; 500 and the reason when
// there was no reply.
std::pair<int64_t, std::string> ExecutorReply(const internal::PostResult& reply);

class DevAdmin {
 public:
  explicit DevAdmin(DevAdminConfig config);
  ~DevAdmin();
  DevAdmin(const DevAdmin&) = delete;
  DevAdmin& operator=(const DevAdmin&) = delete;

  // Fails with std::errc::invalid_argument when the TLS files do not load
  // (tls_error() says why).
  std::error_code Start();
  const std::string& tls_error() const { return tls_error_; }
  uint16_t port() const { return server_->port(); }
  // REQUIRES: not called from a handler.
  void Stop() { server_->Stop(); }

  AdminState& state() { return state_; }

 private:
  void Handle(internal::ReplyWriter& w, const internal::RouteRequest& r);
  std::string ExecutorCall(std::string_view path, const internal::RouteRequest& r);
  // Writes `line` where config_.note says. Any thread.
  void Note(const std::string& line) const;
  std::string ApiCall(std::string_view name, const internal::RouteRequest& r);
  std::string StartRun(const ApiArgs& args);
  std::string Kill(const ApiArgs& args);
  std::string Log(const ApiArgs& args);
  // The base URL named by `executor` (a key, an address, or empty for the
  // only one registered); sets *error instead when there is none.
  std::string Resolve(const std::string& executor, std::string* error);
  // The base URLs named by `executor`: one address, every executor of a key,
  // or every executor when empty. Unless `several`, more than one is an
  // error. Empty (and *error set) when none fits.
  std::vector<std::string> Candidates(const std::string& executor, bool several, std::string* error);
  std::string Broadcast(const ApiArgs& args, const std::vector<std::string>& bases);
  static RunEntry NewEntry(const ApiArgs& args, const std::string& base);
  static RunReq RunRequest(const RunEntry& entry);
  std::shared_ptr<const internal::AdminClient> ClientFor(const std::string& base);

  static constexpr std::size_t kMaxBroadcast = 64;  // executors, so sender threads

  const DevAdminConfig config_;
  Router router_;
  AdminState state_;
  std::mutex clients_mu_;
  // One kept-alive client per executor; cleared when it grows past a bound.
  std::map<std::string, std::shared_ptr<const internal::AdminClient>> clients_;
  std::string tls_error_;
  std::unique_ptr<internal::HttpServer> server_;
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_DEV_ADMIN_H_
