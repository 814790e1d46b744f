// agent/config.h: the agent's configuration file, read and checked.
//
// LoadConfig reads a TOML file into an AgentConfig and checks it whole: an
// unknown key, a value of the wrong type or out of range, a file that is not
// there (the token, a certificate, a handler's program) and a handler defined
// twice are each one error "FILE:LINE: KEY: what is wrong", so that one run
// of `orvane-agent check` names everything to fix. Settings left out keep the
// runtime's defaults (the optionals stay empty).
//
// Paths in the file are taken relative to the file's own folder. The access
// token is never in the file itself: it is read from `admin.token_file`.
//
// Plain values; not synchronised.
#ifndef ORVANE_AGENT_CONFIG_H_
#define ORVANE_AGENT_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/options.h"

namespace orvane::agent {

// How the admin's parameters reach a handler's program.
enum class ParamsVia { kEnv, kArg, kStdin };

struct HandlerConfig {
  std::string name;
  std::vector<std::string> command;  // argv; never empty
  ParamsVia params = ParamsVia::kEnv;
  // params = "arg": a "--" goes before the parameters, so that they are
  // never read as the program's options. Off for a program that does not
  // take "--".
  bool args_end_marker = true;
  std::optional<std::chrono::milliseconds> timeout;  // local bound
  std::string working_dir;                           // empty: the agent's
  std::vector<std::pair<std::string, std::string>> env;  // sorted by name
  std::optional<std::chrono::milliseconds> grace;        // SIGTERM to SIGKILL
};

struct AgentConfig {
  std::string file;

  // [admin]
  std::string admin_address;
  std::string token_file;  // empty: no token
  std::string token;       // read from token_file
  std::string admin_ca;
  std::string admin_client_cert, admin_client_key;
  std::optional<std::chrono::milliseconds> admin_timeout;

  // [executor]
  std::optional<std::string> listen_ip;  // "" : every interface
  std::optional<std::string> listen_port;
  std::optional<std::string> registry_key;
  std::optional<std::string> log_dir;
  std::optional<int> log_retention_days;
  std::optional<std::chrono::milliseconds> drain_timeout, stop_flush, report_retry_for;
  std::optional<size_t> report_queue_max, report_queue_bytes, report_batch;
  std::optional<std::string> metrics;
  std::string tls_cert, tls_key, tls_client_ca;
  std::optional<size_t> max_connections;

  std::vector<HandlerConfig> handlers;  // in the file's order
};

struct LoadResult {
  std::optional<AgentConfig> config;  // set when errors is empty
  std::vector<std::string> errors;    // "FILE:LINE: KEY: message", in file order
};

LoadResult LoadConfig(const std::string& path);

// The runtime's options for `config` (the agent adds its logger and hooks).
std::vector<Option> ExecutorOptions(const AgentConfig& config);

// What `check` prints: the settings that differ from the defaults and each
// handler, one per line. Secrets (the token, env values) are not shown.
std::string Describe(const AgentConfig& config);

// What `check` warns about without refusing the file, one line each,
// "FILE: warning: KEY: what is risky": a token file that its group or others
// may read. Looks at the files as they are now.
std::vector<std::string> Warnings(const AgentConfig& config);

// "30s", "5m", "2h", "1d", "250ms": a whole number and one unit.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace orvane::agent

#endif  // ORVANE_AGENT_CONFIG_H_
