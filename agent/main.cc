// orvane-agent: an executor whose handlers are programs named in a TOML
// file, made to run as a system service. See `orvane-agent --help` and
// docs/agent.md.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "config.h"
#include "handler.h"
#include "orvane/executor.h"
#include "orvane/version.h"
#include "service.h"

namespace {

// A raw string, so its quotes and line breaks print as written. The statuses promised here (0, and
// 2 for a fault) are those main returns, so the two must change together.
constexpr const char* kHelp = R"(usage: orvane-agent COMMAND [FILE]

Runs an executor whose handlers are the programs named in a TOML file.

commands:
  check FILE   reads and checks FILE, then prints what would run; exit 0 when
               it is good, 2 with one line "FILE:LINE: KEY: what is wrong" per
               fault (an unknown key, a wrong type, a missing token file,
               certificate or program, a handler defined twice)
  run FILE     checks FILE as check does (exit 2 on a fault) and serves until
               SIGTERM, SIGINT or SIGQUIT; the service's command
  --help       this text
  --version    the version

The file's tables: [admin] (address, token_file, ca, client_cert,
client_key, timeout), [executor] (listen, registry_key, log_dir,
log_retention_days, drain_timeout, stop_flush, report_retry_for,
report_queue_max, report_queue_bytes, report_batch, metrics, tls_cert,
tls_key, tls_client_ca, max_connections) and one [handlers."NAME"] per
handler (command, params = "env" | "arg" | "stdin", timeout, grace,
working_dir, env). Durations are texts such as "500ms", "30s", "5m", "2h",
"1d". An example is in /usr/share/doc/orvane-executor/agent.toml.

Started by systemd, it logs to standard error with journal priorities and
tells the service manager when it is ready (READY=1) and stopping
(STOPPING=1).
)";

// Loads FILE; prints its faults on standard error. Null on a fault.
std::optional<orvane::agent::AgentConfig> Load(const std::string& file) {
  orvane::agent::LoadResult loaded = orvane::agent::LoadConfig(file);
  for (const std::string& e : loaded.errors) std::fprintf(stderr, "%s\n", e.c_str());
  // The config is a member of a local, which a plain return would copy; the move hands it over.
  // Errors are printed first, and main tests only whether a config came back.
  return std::move(loaded.config);
}

// Builds the options, registers the handlers and then blocks in exec->Run(). The value returned
// becomes the process's exit status.
int Run(const orvane::agent::AgentConfig& config) {
  std::shared_ptr<orvane::Logger> logger =
      orvane::agent::StderrIsJournal() ? orvane::agent::JournalLogger() : orvane::DefaultLogger();
  std::vector<orvane::Option> opts = orvane::agent::ExecutorOptions(config);
  opts.push_back(orvane::SetLogger(logger));
  opts.push_back(orvane::TokenWarning(true));
  // An operator who signals a stopping agent again wants it gone now.
  opts.push_back(orvane::SecondStopCuts(true));
  // Only kReady maps to READY=1; every other moment is sent as STOPPING=1, so a new Lifecycle
  // value would need its own case here. The result is dropped: without a NOTIFY_SOCKET the agent
  // still serves.
  opts.push_back(orvane::OnLifecycle([](orvane::Lifecycle moment) {
    orvane::agent::NotifyServiceManager(moment == orvane::Lifecycle::kReady ? "READY=1"
                                                                            : "STOPPING=1");
  }));
  auto exec = orvane::NewExecutor(std::move(opts));
  exec->Init();
  // MakeHandler takes its handler by value, so each task owns a copy and config stays whole for
  // the log line below.
  for (const orvane::agent::HandlerConfig& h : config.handlers) {
    exec->RegTask(h.name, orvane::agent::MakeHandler(h));
  }
  // The text goes in as an argument of "%s", so a percent sign in the file's name is not read as a
  // format.
  logger->Info("%s", {"orvane-agent " ORVANE_VERSION ": " + std::to_string(config.handlers.size()) +
                          " handlers from " + config.file});
  std::error_code err = exec->Run();
  if (err) {
    logger->Error("%s", {"orvane-agent: " + err.message()});
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (command == "--version") {
      std::printf("orvane-agent %s\n", ORVANE_VERSION);
      return 0;
    }
    // Exactly one FILE is required: "run" alone has argc 2 and "run a b" has 4, and both end here,
    // as does an empty command line. Help and version were answered above, whatever followed them.
    if ((command != "check" && command != "run") || argc != 3) {
      std::fputs("usage: orvane-agent check FILE | run FILE | --help\n", stderr);
      return 2;
    }
    auto config = Load(argv[2]);
    if (!config) return 2;
    // Warnings go to standard error and the description to standard output, so the latter can be
    // piped by itself. Warnings leave the status at 0.
    if (command == "check") {
      for (const std::string& w : orvane::agent::Warnings(*config)) {
        std::fprintf(stderr, "%s\n", w.c_str());
      }
      std::fputs(orvane::agent::Describe(*config).c_str(), stdout);
      return 0;
    }
    return Run(*config);
  } catch (const std::exception& e) {
    // Exceptions from loading or running end with 1, which keeps 2 for bad usage and faults in
    // FILE.
    std::fprintf(stderr, "orvane-agent: %s\n", e.what());
    return 1;
  }
}
