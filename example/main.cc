// orvane-example: an executor set up as a production application would set
// it up. Its settings come from the environment:
//
//   ORVANE_ADMIN          the admin's base URL (default http://127.0.0.1:20061/orvane-admin/)
//   ORVANE_TOKEN          the access token shared with the admin (default none)
//   ORVANE_IP             the address to serve and register (default: this host's first IPv4)
//   ORVANE_PORT           the port to serve (default 9999)
//   ORVANE_REGISTRY_KEY   the executor's name at the admin (default example-jobs)
//   ORVANE_LOG_DIR        where run logs are kept (default ./orvane-logs)
//   ORVANE_LOG_DAYS       how many days run logs are kept (default 14)
//   ORVANE_METRICS        host:port of /healthz, /readyz and /metrics (default 127.0.0.1:9190)
//   ORVANE_TLS_CERT, ORVANE_TLS_KEY   serve HTTPS with these PEM files (default: plain HTTP)
//   ORVANE_TLS_CLIENT_CA  callers must show a certificate this CA signed (default: none asked)
//   ORVANE_ADMIN_CA       the CA of an https admin (default: the system's trust store)
//   ORVANE_ADMIN_CERT, ORVANE_ADMIN_KEY   the client certificate shown to an https admin
//
// On a stop signal it withdraws from the admin and gives the runs in
// progress up to 30 s to finish (a second Ctrl-C cuts that short), then
// waits up to 5 s for the last reports.
//
// Its tasks:
//   example.import   imports the number of batches given as its parameter,
//                    writing a progress line per batch; stops early on a kill
//   example.disk     a command task: "df -h"
//   example.list     lists the folder given as its parameter with "ls -l"; the
//                    parameter reaches ls as one argument, never as shell text
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/executor.h"
#include "orvane/version.h"

namespace {

constexpr const char* kHelp = R"(usage: orvane-example [--help | --version]

Serves an example executor until SIGINT, SIGQUIT or SIGTERM. Its settings
come from the environment:
  ORVANE_ADMIN          the admin's base URL (default http://127.0.0.1:20061/orvane-admin/)
  ORVANE_TOKEN          the access token shared with the admin (default none)
  ORVANE_IP             the address to serve and register (default: this host's first IPv4)
  ORVANE_PORT           the port to serve (default 9999)
  ORVANE_REGISTRY_KEY   the executor's name at the admin (default example-jobs)
  ORVANE_LOG_DIR        where run logs are kept (default ./orvane-logs)
  ORVANE_LOG_DAYS       how many days run logs are kept (default 14)
  ORVANE_METRICS        host:port of /healthz, /readyz and /metrics (default 127.0.0.1:9190)
  ORVANE_TLS_CERT, ORVANE_TLS_KEY   serve HTTPS with these PEM files
  ORVANE_TLS_CLIENT_CA  callers must show a certificate this CA signed
  ORVANE_ADMIN_CA       the CA of an https admin (default: the system's trust store)
  ORVANE_ADMIN_CERT, ORVANE_ADMIN_KEY   the client certificate shown to an https admin
Its tasks: example.import, example.disk, example.list.
)";

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Imports `param.ExecutorParams` batches (default 10), one every 200 ms.
std::string Import(const orvane::Context& cxt, const orvane::RunReq& param) {
  int batches = 10;
  if (!param.ExecutorParams.empty()) {
    try {
      batches = std::stoi(param.ExecutorParams);
    } catch (const std::exception&) {
      // A plain failure: code 500 with this text, no stack trace.
      throw orvane::TaskError("the parameter must be a number of batches, not \"" +
                              param.ExecutorParams + "\"");
    }
  }
  cxt.Logf("importing %d batches", {batches});
  int done = 0;
  for (; done < batches; ++done) {
    if (cxt.WaitFor(std::chrono::milliseconds(200))) break;  // killed or past the deadline
    cxt.Logf("imported batch %d of %d", {done + 1, batches});
  }
  if (done < batches) {
    cxt.Log(cxt.Err() == orvane::Context::kDeadlineExceeded ? "stopped: out of time"
                                                             : "stopped: killed");
  }
  return "imported " + std::to_string(done) + " of " + std::to_string(batches) + " batches";
}

std::string List(const orvane::Context& cxt, const orvane::RunReq& param) {
  std::string dir = param.ExecutorParams.empty() ? "." : param.ExecutorParams;
  orvane::CommandStatus st = orvane::RunCommand(cxt, {"ls", "-l", "--", dir}, {.grace = std::chrono::seconds(2)});
  if (!st.ok()) throw orvane::TaskError("ls " + st.ToString());
  return "listed " + dir;
}

}  // namespace

int main(int argc, char** argv) {
  // Every word is answered before anything starts: "--help" must never
  // serve (and register) an executor by surprise.
  if (argc > 1) {
    const std::string_view word = argv[1];
    if (argc == 2 && (word == "--help" || word == "-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (argc == 2 && word == "--version") {
      std::printf("orvane-example %s\n", ORVANE_VERSION);
      return 0;
    }
    std::fputs("usage: orvane-example [--help | --version]\n", stderr);
    return 2;
  }
  std::vector<orvane::Option> opts = {
      orvane::ServerAddr(Env("ORVANE_ADMIN", "http://127.0.0.1:20061/orvane-admin/")),
      orvane::AccessToken(Env("ORVANE_TOKEN", "")),
      orvane::TokenWarning(true),  // an empty ORVANE_TOKEN is told at start
      orvane::ExecutorPort(Env("ORVANE_PORT", "9999")),
      orvane::RegistryKey(Env("ORVANE_REGISTRY_KEY", "example-jobs")),
      orvane::LogDir(Env("ORVANE_LOG_DIR", "./orvane-logs")),
      orvane::LogRetentionDays(std::atoi(Env("ORVANE_LOG_DAYS", "14").c_str())),
      orvane::DrainTimeout(std::chrono::seconds(30)),
      orvane::StopFlush(std::chrono::seconds(5)),
      // A second Ctrl-C ends the stop within a second, in any phase.
      orvane::SecondStopCuts(true),
      orvane::MetricsAddr(Env("ORVANE_METRICS", "127.0.0.1:9190")),
  };
  if (const char* ip = std::getenv("ORVANE_IP")) opts.push_back(orvane::ExecutorIp(ip));
  if (const std::string cert = Env("ORVANE_TLS_CERT", ""); !cert.empty()) {
    opts.push_back(orvane::TlsCertificate(cert, Env("ORVANE_TLS_KEY", "")));
  }
  opts.push_back(orvane::TlsClientCA(Env("ORVANE_TLS_CLIENT_CA", "")));
  opts.push_back(orvane::AdminCA(Env("ORVANE_ADMIN_CA", "")));
  opts.push_back(orvane::AdminClientCertificate(Env("ORVANE_ADMIN_CERT", ""), Env("ORVANE_ADMIN_KEY", "")));
  auto exec = orvane::NewExecutor(std::move(opts));
  exec->Init();
  // No LogHandler: with LogDir set, "/log" serves the run logs.
  exec->RegTask("example.import", Import);
  exec->RegTask("example.disk", orvane::CommandTask({"df", "-h"}));
  exec->RegTask("example.list", List);
  std::error_code err = exec->Run();  // until SIGINT, SIGQUIT or SIGTERM
  if (err) {
    orvane::StdLog("executor: " + err.message());
    return 1;
  }
  return 0;
}
