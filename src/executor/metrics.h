// Metrics: the executor's counters, and their exposition for /metrics in the
// Prometheus text format.
//
// What moves on every run and request is a prometheus-cpp counter (an
// atomic add; no lock of ours). A handler's counters are looked up once, when
// the handler is registered, and kept on its registered entry, so a run
// costs a few atomic adds and one histogram observation. What other units
// count already (reports, worker threads, runs in progress) is read when
// /metrics is scraped, not counted twice.
//
// Label values are bounded: handler names are the registered ones (at most
// kMaxHandlers of them, the rest as "other"), paths the ones given at
// construction (the rest as "other"), refusals and outcomes fixed sets.
//
// Thread-safe: every method may be called from any thread.
//
//   Metrics metrics({"/run", "/kill", "/log"});
//   std::shared_ptr<HandlerMetrics> h = metrics.ForHandler("report.daily");
//   metrics.RunStarted(*h);
//   metrics.RunFinished(*h, RunResult::kOk, took);
//   std::string text = metrics.Expose(sample);
#ifndef ORVANE_SRC_EXECUTOR_METRICS_H_
#define ORVANE_SRC_EXECUTOR_METRICS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_client.h"

namespace orvane::internal {

// One handler's counters; opaque outside the metrics unit.
struct HandlerMetrics;

enum class RunResult { kOk, kFault, kCancelled };
// kReportsFull: the report queue's bound (runs in progress and reports
// waiting) is reached.
enum class RunRefusal { kParams, kNotRegistered, kRunning, kStopping, kStartFailed, kReportsFull };
enum class RegistrationOutcome { kOk, kFailed, kRejected };

// What is read from elsewhere when /metrics is scraped.
struct MetricsSample {
  int64_t runs_in_progress = 0;
  size_t worker_threads = 0;
  ReportStats reports;
};

class Metrics {
 public:
  static constexpr size_t kMaxHandlers = 256;

  // `http_paths`: the paths that get a label of their own.
  explicit Metrics(std::vector<std::string> http_paths);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counters of the handler `name`: the same object each time for the
  // same name; past kMaxHandlers distinct names, those of "other". Never
  // null. Takes a lock: call when a handler is registered, not per run.
  std::shared_ptr<HandlerMetrics> ForHandler(const std::string& name);

  void RunStarted(HandlerMetrics& handler);
  void RunFinished(HandlerMetrics& handler, RunResult result, std::chrono::nanoseconds took);
  void RunRefused(RunRefusal why);
  void Registration(RegistrationOutcome outcome);
  void HttpReply(std::string_view path, int status);

  // Every family, in the text exposition format (version 0.0.4).
  std::string Expose(const MetricsSample& sample) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_METRICS_H_
