// executor: the record behind the public Executor, with the three handlers,
// the registration loop, the removal and the result callback. Defined over
// executor.cc, executor_registry.cc, executor_reports.cc and
// executor_stop.cc.
//
// Constant after Init (read without a lock afterwards): opts, address,
// regList, runList, log, client_. Written before Run only: logHandler.
// `mu` is the executor lock: taken exclusively by the run and kill handlers
// for their whole request, by nothing else. Lock order: `mu`, then at most
// one list lock (the lists lock inside their own operations).
//
// The handlers take no socket: they read a RouteRequest and write one reply
// through a ReplyWriter, so tests call them directly.
#ifndef ORVANE_SRC_EXECUTOR_EXECUTOR_H_
#define ORVANE_SRC_EXECUTOR_EXECUTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "admin/admin_client.h"
#include "wire/dto.h"
#include "http/http_server.h"
#include "executor/metrics.h"
#include "executor/stop_signals.h"
#include "executor/stop_state.h"
#include "orvane/command.h"
#include "orvane/executor.h"
#include "http/reply_writer.h"
#include "runs/task_list.h"

namespace orvane::internal {

// Timings that tests shorten. The defaults are the runtime's.
struct Tuning {
  std::chrono::milliseconds registry_interval{20'000};
  // The admin client's own defaults, written once there.
  std::chrono::milliseconds admin_connect_bound = AdminClientConfig{}.connect_bound;
  std::chrono::milliseconds admin_overall_bound = AdminClientConfig{}.overall_bound;
  // Between the attempts of a report that never reached the admin.
  std::chrono::milliseconds report_first_backoff = AdminClientConfig{}.first_backoff;
  std::chrono::milliseconds report_max_backoff = AdminClientConfig{}.max_backoff;
  // After a drain's bound: how long the cancelled runs get to report. Longer
  // than a command's grace, so that a cancelled command gets its SIGKILL
  // and its run reports before the drain ends.
  std::chrono::milliseconds drain_grace = CommandOptions{}.grace + std::chrono::seconds(2);
  // How often the TLS certificate's files are looked at for a renewal.
  std::chrono::milliseconds tls_recheck{60'000};
};

class executor final : public Executor, public std::enable_shared_from_this<executor> {
 public:
  explicit executor(Options opts, Tuning tuning = {});

  // Executor.
  void Init(std::vector<Option> opts) override;
  using Executor::Init;
  void KillTask(HttpResponse& writer, const orvane::HttpRequest& request) override;
  void LogHandler(orvane::LogHandler handler) override;
  void RegTask(std::string pattern, TaskFunc task) override;
  std::error_code Run() override;
  void RunTask(HttpResponse& writer, const orvane::HttpRequest& request) override;
  void TaskLog(HttpResponse& writer, const orvane::HttpRequest& request) override;

  // The handlers behind "/run", "/kill" and "/log" (guard not applied).
  void runTask(ReplyWriter& writer, const RouteRequest& request);
  void killTask(ReplyWriter& writer, const RouteRequest& request);
  void taskLog(ReplyWriter& writer, const RouteRequest& request);
  // The access-token guard: no value when `token` passes, else the refusal
  // body. Compares in constant time.
  std::optional<std::string> guard(std::string_view token) const;
  // For the public handlers, which an application serves under paths of its
  // own: why a request from a web page (an Origin not in AllowedOrigins) is
  // refused; nothing when it passes. The Host is left to that server.
  std::optional<std::string> refuseOrigin(const RouteRequest& request) const;
  // Reports a finished run to the admin and, once the report's first
  // attempt has its outcome, frees its job id (only while the run list still
  // holds this very run). `slot` is the room taken for the report when the
  // run was accepted: the report is never refused. Returns at once; never
  // throws.
  void callback(const std::shared_ptr<Task>& task, int64_t code, const std::string& msg,
                AdminClient::ReportSlot& slot);
  // An attempt of a run's report has its outcome, on the admin client's
  // sender thread. Never throws.
  void callbackDone(const std::shared_ptr<Task>& task, const ReportAttempt& a);
  // One removal of the registration at the admin. Returns false when the
  // admin could not even be connected. Never throws.
  bool registryRemove();
  // The stop's last step: waits up to StopFlush for the reports still
  // waiting (when `admin_reachable` is false, only for the attempts in
  // flight to end; a stop cut short cuts either wait), then logs how
  // many are left, which are in the outbox under LogDir (or named in the
  // line without one), and lets the outbox go. Never throws.
  void flushReports(bool admin_reachable);

  // Test hooks.
  // Waits until Run serves (or failed to bind); returns the bound port, 0 on
  // failure or time-out.
  uint16_t TEST_WaitServing(std::chrono::milliseconds timeout);
  // A stop request, handed to the stop as a stop signal is: the first ends
  // Run's wait; what a later one does is the stop's (stop_state.h).
  void TEST_Stop();
  StopPhase TEST_stopPhase() const { return stop_.Phase(); }
  // The bound port of the health and metrics listener; 0 when there is none.
  // REQUIRES: TEST_WaitServing has returned a port.
  uint16_t TEST_opsPort() const { return ops_server_ ? ops_server_->port() : 0; }
  // Ends the registration loop at its next wake-up (the runtime never does).
  void TEST_StopRegistry();
  const Options& TEST_opts() const { return opts; }
  const std::string& TEST_address() const { return address; }
  taskList& TEST_runList() { return *runList; }
  taskList& TEST_regList() { return *regList; }
  const AdminClient& TEST_admin() const { return *client_; }
  // Holds the executor lock as a run or kill handler does, for tests of
  // what must not wait for it.
  std::unique_lock<std::shared_mutex> TEST_HoldLock() {
    return std::unique_lock<std::shared_mutex>(mu);
  }

 private:
  void registry();  // the loop; runs on its own thread for ever
  void registryAttempt(const std::string& body);
  // Logs an attempt of the report named `log_id`.
  void reportLog(const std::string& log_id, const ReportAttempt& a);
  // Queues the reports stopped executors left in the outbox under LogDir.
  void resendKept();
  Registry registryRecord() const;
  void registered(RegistrationOutcome outcome);
  // Tells the lifecycle hook kReady once serving and registration allow it.
  void maybeReady();
  void tellLifecycle(Lifecycle moment) noexcept;
  // Until the first stop event; the stop signals are handed to stop_ while
  // `feed` lives.
  void waitForStop(std::optional<StopSignalFeed>& feed);

  // The stop sequence after the signal (see Run).
  void beginStop();
  void drain(std::chrono::steady_clock::time_point bound);
  // Until every run has ended, `until` passes or the stop is cut short.
  StopWake waitRuns(std::chrono::steady_clock::time_point until);
  void cancelRuns();
  // Ends the commands (RunCommand): SIGTERM, SIGKILL after their grace, or
  // at once once the stop is cut short. Returns how many it ended.
  size_t stopCommands();

  // The run's worker, around the task function; `slot` is its report's room.
  void work(const std::shared_ptr<Task>& run, AdminClient::ReportSlot& slot);
  void runFinished(const Task& run, int64_t code,
                   std::chrono::steady_clock::time_point began) noexcept;
  void runEnded();
  void refused(RunRefusal why);

  // "/log" from the run logs under LogDir.
  std::optional<LogRes> runLogAnswer(const LogReq& query) const;

  // The health and metrics listener.
  void startOps();
  std::string notReady() const;
  std::string exposition() const;

  Options opts;
  const Tuning tuning_;
  std::string address;
  std::shared_ptr<taskList> regList;
  std::shared_ptr<taskList> runList;
  std::shared_mutex mu;  // the executor lock, only ever taken exclusively
  std::shared_ptr<Logger> log;
  orvane::LogHandler logHandler;
  std::unique_ptr<AdminClient> client_;
  std::shared_ptr<Metrics> metrics_;  // null unless MetricsAddr is set; constant after Init
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpServer> ops_server_;  // written by Run before it serves
  // Why the executor's port is not served ("" while it is): written by Run
  // before the ops listener starts, constant afterwards.
  std::string unserved_;

  // Thread-safe.
  std::atomic<int64_t> running_{0};    // runs whose task function has not returned
  std::atomic<int> last_registration_{-1};  // a RegistrationOutcome; -1 before the first
  // The stop: its phase, whether it was cut short, and the registration
  // attempt under way, which a stop aborts and sees end before it removes
  // the registration. Fed by TEST_Stop and, while Run waits or stops, by the
  // stop signals.
  StopState stop_;

  // Serving and readiness state, for Run, the registration loop and the
  // test hooks.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool serving_ = false;           // guarded by state_mu_
  uint16_t port_ = 0;              // guarded by state_mu_
  bool registry_stopped_ = false;  // guarded by state_mu_
  bool ready_told_ = false;        // guarded by state_mu_
  bool catching_stops_ = false;    // guarded by state_mu_: Run's stop handlers are in place
};

// Builds an executor with the given timings (tests).
std::shared_ptr<executor> NewExecutorForTest(std::vector<Option> opts, Tuning tuning);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_EXECUTOR_H_
