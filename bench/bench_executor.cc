// An executor for load tests, built only on the public API: a trivial task
// "trivial", a task "sleep" that waits for its context, quiet logging.
// Usage: orvane_bench_executor <port> <admin base URL>; stops on SIGTERM.
// With ORVANE_BENCH_LOG_DIR set, the executor keeps run logs there (LogDir);
// with ORVANE_BENCH_TLS_CERT and ORVANE_BENCH_TLS_KEY set, it serves HTTPS.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "orvane/executor.h"

namespace {

class Quiet final : public orvane::Logger {
 public:
  void Error(std::string_view, std::initializer_list<orvane::Arg>) override {}
  void Info(std::string_view, std::initializer_list<orvane::Arg>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <admin base URL>\n", argv[0]);
    return 2;
  }
  // Every run prints its request bytes; the figures are about serving.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  std::vector<orvane::Option> opts = {orvane::ServerAddr(argv[2]), orvane::ExecutorIp("127.0.0.1"),
                                      orvane::ExecutorPort(argv[1]),
                                      orvane::SetLogger(std::make_shared<Quiet>())};
  if (const char* dir = std::getenv("ORVANE_BENCH_LOG_DIR"); dir && *dir) {
    opts.push_back(orvane::LogDir(dir));
  }
  const char* cert = std::getenv("ORVANE_BENCH_TLS_CERT");
  const char* key = std::getenv("ORVANE_BENCH_TLS_KEY");
  if (cert && *cert && key && *key) opts.push_back(orvane::TlsCertificate(cert, key));
  // Reports sharing a POST, and the metrics that count them (the admin's
  // log has one line per POST then, not per report).
  if (const char* n = std::getenv("ORVANE_BENCH_REPORT_BATCH"); n && *n) {
    opts.push_back(orvane::ReportBatch(static_cast<size_t>(std::strtoul(n, nullptr, 10))));
  }
  if (const char* addr = std::getenv("ORVANE_BENCH_METRICS"); addr && *addr) {
    opts.push_back(orvane::MetricsAddr(addr));
  }
  auto exec = orvane::NewExecutor(std::move(opts));
  exec->Init();
  exec->RegTask("trivial", [](const orvane::Context&, const orvane::RunReq&) { return std::string("ok"); });
  exec->RegTask("sleep", [](const orvane::Context& c, const orvane::RunReq&) {
    c.Wait();
    return std::string("woke");
  });
  exec->Run();
  return 0;
}
