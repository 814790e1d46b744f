#include "dev/dev_admin.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dev/log_pager.h"
#include "dev/web_assets.h"
#include "wire/dto.h"
#include "wire/json.h"
#include "http/tls_credentials.h"

namespace orvane::dev {

namespace json = orvane::internal::json;
using internal::RouteRequest;
using internal::ReplyWriter;

namespace {

constexpr std::string_view kOk = R"({"code":200,"msg":null})";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::size_t kMaxClients = 64;

// The page and its files may not be shown in another site's frame (where a
// click on "Start run" could be stolen), and the page loads and calls
// nothing but this admin: no inline script, no plugin, no other origin.
constexpr std::string_view kPageFields =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'\r\n";
constexpr std::size_t kDefaultRunLimit = 200;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}


// The log ids a report body names, read leniently from whatever arrived: a
// body cut short, too long or of the wrong shape still says which runs it
// was about, up to where it stops.
std::vector<int64_t> LogIdsIn(std::string_view body) {
  constexpr std::string_view kKey = "\"logId\"";
  std::vector<int64_t> ids;
  for (std::size_t at = body.find(kKey); at != std::string_view::npos;
       at = body.find(kKey, at + kKey.size())) {
    std::size_t i = at + kKey.size();
    auto skip_space = [&] {
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    };
    skip_space();
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    skip_space();
    int64_t id = 0;
    int digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && digits < 18) {
      id = id * 10 + (body[i++] - '0');
      ++digits;
    }
    if (digits > 0 && (i >= body.size() || body[i] < '0' || body[i] > '9')) ids.push_back(id);
  }
  return ids;
}

std::string CodeMsg(int64_t code, std::string_view msg) {
  std::string out = R"({"code":)";
  json::AppendInt(out, code);
  out += R"(,"msg":)";
  json::AppendString(out, msg);
  out += '}';
  return out;
}

}  // namespace

std::string ExecutorBase(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  for (std::string_view scheme : {"http://", "https://"}) {
    if (address.compare(0, scheme.size(), scheme) == 0 && address.size() > scheme.size() &&
        address[scheme.size()] == ':') {
      address.insert(scheme.size(), "127.0.0.1");
    }
  }
  return address;
}

DevAdmin::DevAdmin(DevAdminConfig config) : config_(std::move(config)) {
  internal::HttpServerConfig server;
  server.address = config_.listen;
  server.clean_paths = false;
  server.fallback = [this](ReplyWriter& w, const RouteRequest& r) { Handle(w, r); };
  // The calls executors make get the server's caller rule (no Origin, a
  // loopback Host while listening on loopback); the page and its API have
  // rules of their own (api_access.h).
  server.callers.applies_to = [](std::string_view path) {
    for (std::string_view call : {"/api/registry", "/api/registryRemove", "/api/callback"}) {
      if (EndsWith(path, call)) return true;
    }
    return false;
  };
  // Starting a run waits for the executor's reply; give it room.
  server.write_timeout = config_.executor_timeout * 2 + std::chrono::seconds(5);
  // Reports up to the executor's own bound on a report's body.
  server.max_body = std::size_t{16} << 20;
  if (!config_.tls_cert.empty()) {
    internal::Result<std::shared_ptr<internal::TlsCredentials>> tls =
        internal::TlsCredentials::Load({.cert_file = config_.tls_cert,
                                        .key_file = config_.tls_key,
                                        .client_ca_file = config_.tls_client_ca},
                                       nullptr);
    if (tls.ok()) {
      server.tls = *std::move(tls);
    } else {
      tls_error_ = tls.status().message();
    }
  }
  server_ = std::make_unique<internal::HttpServer>(std::move(server));
}

DevAdmin::~DevAdmin() { server_->Stop(); }

std::error_code DevAdmin::Start() {
  if (!tls_error_.empty()) return std::make_error_code(std::errc::invalid_argument);
  return server_->Start();
}

void DevAdmin::Handle(ReplyWriter& w, const RouteRequest& r) {
  const std::string_view path = PathOf(r.target);
  for (std::string_view call : {"/api/registry", "/api/registryRemove", "/api/callback"}) {
    if (EndsWith(path, call)) {
      w.WriteTyped(ExecutorCall(call, r), kJson);
      return;
    }
  }
  constexpr std::string_view kApi = "/dev/api/";
  if (path.substr(0, kApi.size()) == kApi) {
    const std::string_view call = path.substr(kApi.size());
    const ApiAccess access{
        .listen_host = ListenHost(config_.listen), .port = server_->port(), .token = config_.token};
    if (std::optional<std::string> refusal = RefuseApiCall(access, call, r)) {
      // Refused before anything is read or done; the flag tells the page to
      // ask for the token.
      std::string out = R"({"code":403,"msg":)";
      json::AppendString(out, *refusal);
      out += *refusal == kTokenRefusal ? R"(,"tokenRequired":true})" : "}";
      w.WriteReply(403, kJson, out);
      return;
    }
    w.WriteTyped(ApiCall(call, r), kJson);
    return;
  }
  if (const WebAsset* asset = FindWebAsset(path)) {
    w.WriteReplyWithFields(200, asset->content_type, kPageFields, asset->body);
    return;
  }
  w.Write("404 page not found\n");
}

std::string DevAdmin::ExecutorCall(std::string_view call, const RouteRequest& r) {
  if (!config_.token.empty() && r.access_token != config_.token) {
    return ApiError("The access token is wrong.");
  }
  if (call == "/api/callback") {
    // The executor takes any answer as delivered and does not send the
    // report again: a report that cannot be read fails its runs here, with
    // the reason, rather than leaving them running for ever.
    internal::call reports;
    std::string unreadable;
    if (!r.body_error.empty()) {
      unreadable = r.body_error;
    } else if (internal::DecodeResult d = internal::Decode(r.body, reports); !d.ok() || d.null) {
      unreadable = d.null ? "null" : d.error;
    }
    if (!unreadable.empty()) {
      const std::string reason = "the report could not be read: " + unreadable;
      for (int64_t log_id : LogIdsIn(r.body)) state_.ReportUnreadable(log_id, reason);
      return ApiError("bad callback: " + unreadable);
    }
    for (const auto& report : reports) {
      if (!report) continue;
      // A report for a run this process does not know (started by an
      // earlier admin, or forgotten) is still taken.
      if (report->ExecuteResult) {
        state_.Report(report->LogID, report->ExecuteResult->Code, report->ExecuteResult->Msg);
      } else {
        state_.ReportUnreadable(report->LogID, "the report has no executeResult");
      }
    }
    return std::string(kOk);
  }
  internal::Registry reg;
  internal::DecodeResult d = internal::Decode(r.body, reg);
  if (!d.ok() || d.null) return ApiError("bad registration: " + (d.null ? "null" : d.error));
  if (reg.RegistryKey.empty() || reg.RegistryValue.empty()) {
    return ApiError("Illegal Argument.");
  }
  if (call == "/api/registry") {
    if (std::optional<ExecutorEntry> dropped =
            state_.Register(reg.RegistryKey, reg.RegistryValue, Clock::now())) {
      Note("orvane-dev: " + std::to_string(AdminState::kMaxExecutors) +
           " executors registered: forgetting the one registered least recently, " +
           dropped->key + " at " + dropped->address);
    }
  } else {
    state_.Remove(reg.RegistryKey, reg.RegistryValue);
  }
  return std::string(kOk);
}

void DevAdmin::Note(const std::string& line) const {
  if (config_.note) {
    config_.note(line);
  } else {
    std::cerr << line + "\n" << std::flush;
  }
}

std::string DevAdmin::ApiCall(std::string_view name, const RouteRequest& r) {
  ApiArgs args;
  if (std::string error = DecodeArgs(r.body, &args); !error.empty()) {
    return ApiError("bad request: " + error);
  }
  if (name == "executors") {
    const Clock::time_point now = Clock::now();
    std::string out = R"({"code":200,"msg":"","executors":[)";
    bool first = true;
    for (const ExecutorEntry& e : state_.Executors(now)) {
      if (!first) out += ',';
      first = false;
      AppendExecutor(out, e, now);
    }
    out += "]}";
    return out;
  }
  if (name == "runs") {
    std::vector<RunEntry> runs;
    if (args.log_id != 0) {
      if (std::optional<RunEntry> run = state_.Run(args.log_id)) runs.push_back(*run);
    } else {
      runs = state_.Runs(args.limit > 0 ? static_cast<std::size_t>(args.limit) : kDefaultRunLimit);
    }
    std::string out = R"({"code":200,"msg":"","runs":[)";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) out += ',';
      AppendRun(out, runs[i]);
    }
    out += "]}";
    return out;
  }
  if (name == "run") return StartRun(args);
  if (name == "kill") return Kill(args);
  if (name == "log") return Log(args);
  return ApiError("no such call: " + std::string(name));
}

std::shared_ptr<const internal::AdminClient> DevAdmin::ClientFor(const std::string& base) {
  std::lock_guard lock(clients_mu_);
  auto it = clients_.find(base);
  if (it != clients_.end()) return it->second;
  // A client in use elsewhere lives on through that user's reference.
  if (clients_.size() >= kMaxClients) clients_.clear();
  auto client = std::make_shared<const internal::AdminClient>(internal::AdminClientConfig{
      .server_addr = base,
      .access_token = config_.token,
      .timeout = config_.executor_timeout,
      .ca_file = config_.tls_client_ca,
      .client_cert_file = config_.tls_cert,
      .client_key_file = config_.tls_key});
  clients_.emplace(base, client);
  return client;
}

std::string DevAdmin::Kill(const ApiArgs& args) {
  std::string error;
  std::string base;
  if (args.executor.empty()) {
    if (std::optional<std::string> of_job = state_.ExecutorOfJob(args.job_id)) base = *of_job;
  }
  if (base.empty()) base = Resolve(args.executor, &error);
  if (base.empty()) return ApiError(error);
  internal::killReq req;
  req.JobID = args.job_id;
  auto [code, msg] = ExecutorReply(ClientFor(base)->Post("/kill", internal::Encode(req)));
  if (code == 200) state_.MarkKill(base, args.job_id);
  return CodeMsg(code, msg);
}

std::string DevAdmin::Log(const ApiArgs& args) {
  std::optional<RunEntry> run = state_.Run(args.log_id);
  if (!run) return ApiError("no run with log id " + std::to_string(args.log_id));
  LogRes res = FetchLog(*ClientFor(run->executor), run->log_id, run->start_millis,
                        args.from_line > 0 ? args.from_line : 1);
  return internal::Encode(res);
}

}  // namespace orvane::dev
