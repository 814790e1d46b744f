#include "executor.h"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "dto.h"
#include "log_guard.h"
#include "log_handler.h"
#include "log_retention.h"
#include "ops_server.h"
#include "options_internal.h"
#include "orvane/file_log_handler.h"
#include "run_log.h"
#include "util.h"
#include "worker.h"

namespace orvane {

namespace internal {

namespace {

constexpr std::string_view kCoverEarly = "COVER_EARLY";

// How long a stop waits for a registration attempt under way to end once
// aborted (it ends within 50 ms; this only bounds a curl that does not).
constexpr std::chrono::milliseconds kAttemptEndBound{1000};
// Runs cancelled by a second stop signal: how long they get to report
// before the flush.
constexpr std::chrono::milliseconds kCancelledReportBound{200};

// ------------------------------------------------------------ stop signals
//
// The three stop signals are caught by a handler that only posts a
// semaphore (all it may do there); one relay thread turns each post into a
// count under a mutex that every waiting Run watches. The handlers stay
// installed once Run has started waiting, so a second signal (during the
// removal, say) is simply counted and changes nothing.

struct SignalRelay {
  sem_t sem;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;  // guarded by mu: stop signals received so far
};

SignalRelay& Relay() {
  static SignalRelay* relay = [] {
    auto* r = new SignalRelay;  // leaked: the relay thread uses it until exit
    sem_init(&r->sem, 0, 0);
    std::thread([r] {
      for (;;) {
        if (sem_wait(&r->sem) != 0) continue;  // EINTR
        std::scoped_lock lock(r->mu);
        ++r->count;
        r->cv.notify_all();
      }
    }).detach();
    return r;
  }();
  return *relay;
}

void OnStopSignal(int) {
  int saved = errno;
  sem_post(&Relay().sem);
  errno = saved;
}

void CatchStopSignals() {
  Relay();  // made before the handlers can run
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // SIGKILL is asked for as well by habit elsewhere, but it can never be
  // caught: it ends the process at once.
  for (int sig : {SIGQUIT, SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
}

// Equal texts, in a time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// A run's deadline: ExecutorTimeout seconds from now when above 0. A count
// of seconds too large for the clock means no deadline at all.
std::optional<Context::Clock::time_point> RunDeadline(int64_t seconds) {
  if (seconds <= 0) return std::nullopt;
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;  // about 292 years
  if (seconds > kMaxSeconds) return std::nullopt;
  return Context::Clock::now() + std::chrono::seconds(seconds);
}

// When a drain of `timeout` from `from` ends; a bound too far for the clock
// means none.
std::chrono::steady_clock::time_point DrainBound(std::chrono::steady_clock::time_point from,
                                                 std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - from;
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
    return Clock::time_point::max();
  }
  return from + timeout;
}

}  // namespace

// ---------------------------------------------------------------- building

executor::executor(Options o, Tuning tuning) : opts(std::move(o)), tuning_(tuning) {}

std::shared_ptr<executor> NewExecutorForTest(std::vector<Option> opts, Tuning tuning) {
  return std::make_shared<executor>(newOptions(opts), tuning);
}

void executor::Init(std::vector<Option> o) {
  for (const Option& opt : o) {
    if (opt) opt(opts);
  }
  // Every line of the runtime goes through the guard: a logger that throws
  // costs its line, never what the runtime owes the admin.
  log = std::make_shared<GuardedLogger>(opts.logger() ? opts.logger() : DefaultLogger());
  regList = std::make_shared<taskList>();
  runList = std::make_shared<taskList>();
  address = opts.ExecutorIp + ":" + opts.ExecutorPort;
  AdminClientConfig cc;
  cc.server_addr = opts.ServerAddr;
  cc.access_token = opts.AccessToken;
  cc.timeout = opts.Timeout;
  cc.connect_bound = tuning_.admin_connect_bound;
  cc.overall_bound = tuning_.admin_overall_bound;
  cc.retry_for = opts.ReportRetryFor;
  cc.first_backoff = tuning_.report_first_backoff;
  cc.max_backoff = tuning_.report_max_backoff;
  cc.max_reports = opts.ReportQueueMax;
  cc.max_report_bytes = opts.ReportQueueBytes;
  cc.ca_file = opts.AdminCAFile;
  cc.client_cert_file = opts.AdminClientCertFile;
  cc.client_key_file = opts.AdminClientKeyFile;
  cc.outbox_dir = opts.LogDir;
  cc.log_error = [log = log](const std::string& line) { log->Error("%s", {line}); };
  client_ = std::make_unique<AdminClient>(std::move(cc));
  resendKept();
  StartRunLogRetention(opts.LogDir, opts.LogRetentionDays, log);
  if (!opts.MetricsAddr.empty()) {
    metrics_ = std::make_shared<Metrics>(std::vector<std::string>{"/run", "/kill", "/log"});
  }
  // The loop holds the executor, so the executor lives as long as the
  // process, whatever the application does with its shared_ptr.
  std::thread([self = shared_from_this()] {
    try {
      self->registry();
    } catch (...) {
      // Out of memory before the first attempt: nothing else to do here.
    }
  }).detach();
}

void executor::LogHandler(orvane::LogHandler handler) { logHandler = std::move(handler); }

void executor::RegTask(std::string pattern, TaskFunc task) {
  auto entry = std::make_shared<Task>();
  entry->fn = std::move(task);
  if (metrics_) entry->metrics = metrics_->ForHandler(pattern);
  regList->Set(pattern, std::move(entry));
}

// ---------------------------------------------------------------- Run

std::error_code executor::Run() {
  PrintLine("==========Run===========");
  std::weak_ptr<executor> weak = weak_from_this();
  HttpServerConfig cfg;
  cfg.address = address;
  // The routes hold the executor weakly: the executor holds the server.
  auto route = [weak](void (executor::*handler)(ReplyWriter&, const RouteRequest&)) {
    return [weak, handler](ReplyWriter& w, const RouteRequest& r) {
      if (auto self = weak.lock()) ((*self).*handler)(w, r);
    };
  };
  cfg.routes["/run"] = route(&executor::runTask);
  cfg.routes["/kill"] = route(&executor::killTask);
  cfg.routes["/log"] = route(&executor::taskLog);
  cfg.guard = [weak](const RouteRequest& head) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->guard(head.access_token) : std::nullopt;
  };
  // The server's own failures (a connection that could not be set up, an
  // accept that failed, handlers blocked past the thread cap) go to standard
  // error rather than the application's logger: they are told on the accept
  // strand and the watchdog, which a logger that blocks must never hold up.
  cfg.log_error = [](std::string_view message) { StdLog(message); };
  if (metrics_) {
    cfg.on_reply = [m = metrics_](std::string_view path, int status) {
      m->HttpReply(path, status);
    };
  }
  server_ = std::make_unique<HttpServer>(std::move(cfg));

  log->Info("%s", {"Starting server at " + address});
  std::error_code ec = server_->Start();
  if (ec) {
    // The executor stays up (the admin may still be told of it, and a stop
    // signal still ends Run), but the reason must not go unsaid.
    log->Error("%s", {"listen tcp " + address + ": " + ec.message()});
  }
  if (metrics_) startOps();
  {
    std::scoped_lock lock(state_mu_);
    serving_ = true;
    port_ = ec ? 0 : server_->port();
  }
  state_cv_.notify_all();

  const uint64_t signals_before = waitForStop();
  const auto drain_bound = DrainBound(std::chrono::steady_clock::now(), opts.DrainTimeout);
  stop_signals_before_ = signals_before;
  stop_phase_ = true;
  // Before anything else of the stop: every report waiting is on disk (with
  // LogDir), so a kill from here on loses none of them.
  client_->KeepAll();
  beginStop();
  const bool admin_reachable = registryRemove();
  drain(signals_before, drain_bound);
  flushReports(admin_reachable);
  return {};
}

uint64_t executor::waitForStop() {
  // The count is read before the handlers are installed: a signal that
  // arrives in between is counted after it, and ends the wait.
  SignalRelay& relay = Relay();
  std::unique_lock lock(relay.mu);
  const uint64_t seen = relay.count;
  lock.unlock();
  CatchStopSignals();
  lock.lock();
  relay.cv.wait(lock, [&] { return stopsSince(seen) > 0; });
  return seen;
}

uint64_t executor::stopsSince(uint64_t signals_before) {
  std::scoped_lock state(state_mu_);
  return Relay().count - signals_before + stop_requests_;
}

// ---------------------------------------------------------------- stopping
//
// Run's steps after the stop signal: beginStop, the removal, then the drain
// (nothing without a drain bound). The drain waits on the signal relay, so a
// further stop signal wakes it; a run that ends wakes it too (runEnded).

// From the stop signal on the executor is not ready, and the registration
// loop makes no more attempts: the one under way, if any, is aborted and its
// end awaited (its transfer is left within 50 ms), so nothing registers the
// executor again once the removal is through. The loop itself stays, idle:
// it keeps the executor alive as before. With a drain, "/run" is refused
// from here on.
void executor::beginStop() {
  stopping_ = true;
  if (opts.DrainTimeout.count() > 0) draining_ = true;
  const auto until = std::chrono::steady_clock::now() + kAttemptEndBound;
  while (!attempt_mu_.try_lock_for(std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() >= until || secondStop()) return;
  }
  attempt_mu_.unlock();
}

bool executor::secondStop() {
  return stop_phase_ && stopsSince(stop_signals_before_) > 1;
}

void executor::drain(uint64_t signals_before, std::chrono::steady_clock::time_point bound) {
  if (opts.DrainTimeout.count() <= 0) return;
  const int64_t in_progress = running_.load();
  log->Info("%s", {"Draining: " + std::to_string(in_progress) + " runs in progress, waiting up to " +
           std::to_string(opts.DrainTimeout.count()) + " ms"});
  DrainEnd end = waitRuns(signals_before, bound);
  int64_t cancelled = 0;
  if (end != DrainEnd::kFinished) {
    // The cancelled runs report as any run does; a second stop does not wait
    // for them.
    cancelled = running_.load();
    cancelRuns();
    if (end == DrainEnd::kBound) {
      const auto grace = DrainBound(std::chrono::steady_clock::now(), tuning_.drain_grace);
      if (waitRuns(signals_before, grace) == DrainEnd::kSecondStop) end = DrainEnd::kSecondStop;
    }
    if (end == DrainEnd::kSecondStop) {
      // The runs the second signal cancelled get a short while to end and
      // hand in their reports, which the flush then keeps.
      SignalRelay& relay = Relay();
      std::unique_lock lock(relay.mu);
      relay.cv.wait_for(lock, kCancelledReportBound, [&] { return running_.load() == 0; });
    }
  }
  const char* why = end == DrainEnd::kFinished ? "every run finished"
                    : end == DrainEnd::kBound  ? "time limit"
                                               : "second stop signal";
  // A run that slipped past the refusal as the stop began is counted
  // neither way.
  const int64_t finished = std::max<int64_t>(in_progress - cancelled, 0);
  log->Info("%s", {std::string("Drain ended (") + why + "): " + std::to_string(finished) +
           " finished, " + std::to_string(cancelled) + " cancelled, " +
           std::to_string(running_.load()) + " still running"});
}

executor::DrainEnd executor::waitRuns(uint64_t signals_before,
                                      std::chrono::steady_clock::time_point until) {
  SignalRelay& relay = Relay();
  std::unique_lock lock(relay.mu);
  relay.cv.wait_until(lock, until,
                      [&] { return running_.load() == 0 || stopsSince(signals_before) > 1; });
  if (running_.load() == 0) return DrainEnd::kFinished;
  return stopsSince(signals_before) > 1 ? DrainEnd::kSecondStop : DrainEnd::kBound;
}

// Every run still in the run list: runs killed or replaced are cancelled
// already.
void executor::cancelRuns() {
  for (const std::shared_ptr<Task>& run : runList->Values()) run->Cancel();
}

uint16_t executor::TEST_WaitServing(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mu_);
  state_cv_.wait_for(lock, timeout, [&] { return serving_; });
  return port_;
}

void executor::TEST_Stop() {
  SignalRelay& relay = Relay();
  std::scoped_lock lock(relay.mu);
  {
    std::scoped_lock state(state_mu_);
    ++stop_requests_;
  }
  relay.cv.notify_all();
}

void executor::TEST_StopRegistry() {
  {
    std::scoped_lock lock(state_mu_);
    registry_stopped_ = true;
  }
  state_cv_.notify_all();
}

// ---------------------------------------------------------------- guard

std::optional<std::string> executor::guard(std::string_view token) const {
  if (opts.AccessToken.empty() || ConstantTimeEqual(token, opts.AccessToken)) {
    return std::nullopt;
  }
  res refusal;
  refusal.Code = 500;
  refusal.Msg = "The access token is wrong";
  return Encode(refusal);
}

// ---------------------------------------------------------------- "/run"

void executor::runTask(ReplyWriter& writer, const RouteRequest& request) {
  // The server has read the whole body before this point, so a client that
  // sends its body slowly never holds the lock.
  const std::string& body = request.body;
  std::unique_lock lock(mu);
  PrintByteListLine("req =  ", body);

  auto param = std::make_shared<RunReq>();
  DecodeResult decoded = Decode(body, *param);
  if (!decoded.ok() || decoded.null) {
    // A null body decodes without error but gives no request to run.
    writer.Write(returnCall(*param, 500, "params err"));
    refused(RunRefusal::kParams);
    log->Error("%s", {"参数解析错误:" + body});
    return;
  }
  log->Info("任务参数:%v", {*param});

  const std::string key = Int64ToStr(param->JobID);
  if (draining_) {
    writer.Write(returnCall(*param, 500, "The executor is stopping"));
    refused(RunRefusal::kStopping);
    log->Error("%s", {"run of job " + key + " refused, the executor is stopping: " +
                            param->ExecutorHandler});
    return;
  }
  std::shared_ptr<Task> registered = regList->Get(param->ExecutorHandler);
  if (!registered) {
    writer.Write(returnCall(*param, 500, "Task not registered"));
    refused(RunRefusal::kNotRegistered);
    log->Error("%s", {"任务[" + key + "]没有注册:" + param->ExecutorHandler});
    return;
  }

  auto [cxt, cancel] = Context::WithCancel(RunDeadline(param->ExecutorTimeout));
  auto run = std::make_shared<Task>();
  run->Id = param->JobID;
  run->Name = param->ExecutorHandler;
  run->Ext = cxt;
  run->Param = param;
  run->fn = registered->fn;
  run->Cancel = cancel;
  run->log = log;
  run->metrics = registered->metrics;

  if (runList->Exists(key)) {
    if (param->ExecutorBlockStrategy == kCoverEarly) {
      // The earlier run may have reported meanwhile; then there is nothing
      // to cancel.
      if (std::shared_ptr<Task> earlier = runList->Get(key)) {
        earlier->Cancel();
        runList->DelIf(key, earlier.get());
      }
    } else {
      writer.Write(returnCall(*param, 500, "There are tasks running"));
      refused(RunRefusal::kRunning);
      log->Error("%s", {"任务[" + key + "]已经在运行了:" + param->ExecutorHandler});
      return;
    }
  }

  runList->Set(key, run);
  ++running_;
  bool started = SpawnWorker([self = shared_from_this(), run] { self->work(run); });
  if (!started) {
    // The system refused a thread: the run never starts, so it must not
    // stay in the run list or be reported as started.
    runEnded();
    runList->DelIf(key, run.get());
    cancel();
    writer.Write(returnCall(*param, 500, "Task start err"));
    refused(RunRefusal::kStartFailed);
    log->Error("%s", {"任务[" + key + "]启动失败:" + param->ExecutorHandler});
    return;
  }
  // The run has started: the admin must hear so whatever the logger does.
  log->Info("%s", {"任务[" + key + "]开始执行:" + param->ExecutorHandler});
  writer.Write(returnGeneral());
}

void executor::refused(RunRefusal why) {
  if (metrics_) metrics_->RunRefused(why);
}

// ---------------------------------------------------------------- the run's worker

void executor::work(const std::shared_ptr<Task>& run) {
  const auto began = std::chrono::steady_clock::now();
  // Opened here rather than by "/run": the file's creation stays out of the
  // executor lock, which serialises every "/run". The task function has not
  // started, so nothing else uses the run's log yet.
  BeginRunLog(opts.LogDir, *run->Param, log, run->Ext);
  if (run->metrics) metrics_->RunStarted(*run->metrics);
  run->Run([&](int64_t code, const std::string& msg) {
    RunLogResult(run->Ext, code, msg);
    runFinished(*run, code, began);
    callback(run, code, msg);
  });
  runEnded();
}

void executor::runFinished(const Task& run, int64_t code,
                           std::chrono::steady_clock::time_point began) noexcept {
  if (!run.metrics) return;
  try {
    const RunResult result = code != 200      ? RunResult::kFault
                             : run.Ext.Done() ? RunResult::kCancelled
                                              : RunResult::kOk;
    metrics_->RunFinished(*run.metrics, result, std::chrono::steady_clock::now() - began);
  } catch (...) {
    // Counting must never cost a report.
  }
}

// A drain waits for the count to reach 0: the last run to end wakes it.
void executor::runEnded() {
  if (running_.fetch_sub(1) == 1 && stopping_) {
    SignalRelay& relay = Relay();
    std::scoped_lock lock(relay.mu);
    relay.cv.notify_all();
  }
}

// ---------------------------------------------------------------- "/kill"

void executor::killTask(ReplyWriter& writer, const RouteRequest& request) {
  std::unique_lock lock(mu);
  // Whatever reading says, the job id it filled in (0 when none) is used; a
  // null body fills nothing.
  killReq req;
  (void)Decode(request.body, req);
  const std::string key = Int64ToStr(req.JobID);
  if (std::shared_ptr<Task> run = runList->Get(key)) {
    run->Cancel();
    runList->DelIf(key, run.get());
    writer.Write(returnGeneral());
    return;
  }
  writer.Write(returnKill(req, 500));
  log->Error("%s", {"任务[" + key + "]没有运行"});
}

// ---------------------------------------------------------------- "/log"

void executor::taskLog(ReplyWriter& writer, const RouteRequest& request) {
  LogReq query;
  if (!request.body_error.empty()) {
    log->Error("%s", {"日志请求失败:" + request.body_error});
    writer.Write(reqErrLogHandler(query, request.body_error));
    return;
  }
  DecodeResult decoded = Decode(request.body, query);
  if (!decoded.ok() || decoded.null) {
    // A null body reads without error but there is no query to answer, and
    // no log handler may be called without one.
    const std::string err = decoded.null ? "log query is null" : decoded.error;
    log->Error("%s", {"日志请求解析失败:" + err});
    writer.Write(reqErrLogHandler(query, err));
    return;
  }
  log->Info("日志请求参数:%+v", {query});
  // An installed handler first; then the run logs when the executor keeps
  // them; else the fixed default answer.
  std::optional<LogRes> answer = logHandler            ? logHandler(query)
                                 : !opts.LogDir.empty() ? runLogAnswer(query)
                                                        : defaultLogHandler(query);
  writer.Write(answer ? Encode(*answer) : EncodeNull());
}

std::optional<LogRes> executor::runLogAnswer(const LogReq& query) const {
  std::optional<LogRes> answer = FileLogHandler(opts.LogDir)(query);
  if (!answer || answer->Code == 200) return answer;
  // A run's worker makes its log as the run starts, outside the executor
  // lock, so a query between the reply to "/run" and that moment finds no
  // file. While the run is in the run list its log is empty so far, not
  // missing, and not at its end.
  for (const std::shared_ptr<Task>& run : runList->Values()) {
    if (run->Param && run->Param->LogID == query.LogID) {
      LogRes empty;
      empty.Code = 200;
      empty.Content.FromLineNum = query.FromLineNum < 1 ? 1 : query.FromLineNum;
      return empty;
    }
  }
  return answer;
}

// ---------------------------------------------------------------- callback

void executor::callback(const std::shared_ptr<Task>& task, int64_t code, const std::string& msg) {
  // The report goes out on the admin client's sender thread, so the run's
  // worker is free at once; the run leaves the run list when the report's
  // first attempt has its outcome. One that never reached the admin is
  // tried again meanwhile (AdminClient::PostReport), without blocking the job.
  const std::string key = Int64ToStr(task->Id);
  std::string log_id;
  try {
    log_id = Int64ToStr(task->Param->LogID);
    const bool queued = client_->PostReport(
        "/api/callback", returnCall(*task->Param, code, msg), log_id,
        [self = shared_from_this(), task](const ReportAttempt& a) { self->callbackDone(task, a); });
    if (queued) return;
    log->Error("%s", {"callback refused : logId " + log_id + ": the report queue is full"});
  } catch (...) {
    // Out of memory before the report could start.
    std::string why = CurrentExceptionText();
    log->Error("%s", {"callback err : logId " + log_id + ": " + why});
  }
  // Not reported: the run must still leave the run list, or its job stays
  // blocked until a kill.
  runList->DelIf(key, task.get());
  EndRunLog(task->Ext);
}

void executor::callbackDone(const std::shared_ptr<Task>& task, const ReportAttempt& a) {
  // Freed before anything is logged: a logger that throws must not keep the
  // job blocked. Only this run's own entry: after a COVER_EARLY replacement,
  // or a kill and a new start, the entry belongs to a later run that must
  // stay killable and must keep blocking the job.
  if (a.first) {
    try {
      runList->DelIf(Int64ToStr(task->Id), task.get());
    } catch (...) {
      // Out of memory for the key: the kill or the next run replaces it.
    }
    EndRunLog(task->Ext);  // reported: "/log" may now tell the admin the log is complete
  }
  try {
    reportLog(Int64ToStr(task->Param->LogID), a);
  } catch (...) {
    // Out of memory for the line: the report's outcome stands.
  }
}

void executor::reportLog(const std::string& log_id, const ReportAttempt& a) {
  const PostResult& r = a.result;
  if (!r.error.empty()) {
    // One line for the first failure, one for the give-up; the attempts in
    // between are counted (AdminClient::Stats), not logged.
    if (a.first) log->Error("%s", {"callback err : " + r.error});
    if (a.kept) {
      log->Error("%s", {"callback kept : logId " + log_id +
                            ": not delivered within the retry bound, kept in the outbox and "
                            "tried every 5 minutes and at the next start: " + r.error});
    }
    if (a.given_up && !a.first) {
      log->Error("%s", {"callback given up : logId " + log_id + ": " + r.error});
    }
    return;
  }
  if (!r.read_error.empty()) {
    log->Error("%s", {"callback ReadAll err : " + r.read_error});
  }
  log->Info("%s", {"任务回调成功:" + r.body});
}

void executor::flushReports(bool admin_reachable) {
  try {
    const uint64_t before = stop_signals_before_;
    FlushResult left = client_->Flush(std::chrono::steady_clock::now() + opts.StopFlush,
                                      admin_reachable, [this, before] {
                                        return stopsSince(before) > 1;
                                      });
    const std::string box = client_->OutboxPath();
    client_->CloseOutbox();
    const size_t undelivered = left.left.size() + left.in_flight;
    if (undelivered == 0) return;
    std::string text = "callback undelivered at stop: " + std::to_string(undelivered) + " reports";
    if (!box.empty()) {
      text += ", " + std::to_string(left.kept) + " kept in " + box;
    } else {
      // Nothing on disk: the line names them, so that they can be found.
      constexpr size_t kNamed = 1000;
      std::vector<std::string> keys;
      for (const PendingReport& p : left.left) keys.push_back(p.key);
      keys.insert(keys.end(), left.in_flight_keys.begin(), left.in_flight_keys.end());
      text += ": logId";
      for (size_t i = 0; i < keys.size() && i < kNamed; ++i) text += " " + keys[i];
      if (keys.size() > kNamed) text += " and " + std::to_string(keys.size() - kNamed) + " more";
    }
    log->Error("%s", {text});
  } catch (...) {
    log->Error("%s", {"callback flush err : " + CurrentExceptionText()});
  }
}

void executor::resendKept() {
  try {
    const size_t queued = client_->ResendKept([self = shared_from_this()](const std::string& key) {
      return [self, key](const ReportAttempt& a) { self->reportLog(key, a); };
    });
    if (queued > 0) {
      log->Info("%s", {"callback resend: " + std::to_string(queued) +
                           " reports kept by stopped executors"});
    }
  } catch (...) {
    log->Error("%s", {"callback outbox err : " + CurrentExceptionText()});
  }
}

// ---------------------------------------------------------------- registration

Registry executor::registryRecord() const {
  Registry r;
  r.RegistryGroup = "EXECUTOR";
  r.RegistryKey = opts.RegistryKey;
  r.RegistryValue = "http://" + address;
  return r;
}

void executor::registry() {
  const Registry record = registryRecord();
  std::string printed;
  FormatValue(printed, record, false);
  PrintLine("orvane req =  " + printed);
  // Encoding cannot fail (text is always valid once written), so there is
  // no fatal path here.
  const std::string body = Encode(record);
  PrintLine("orvane param =  " + ByteList(body));

  // A one-shot timer, due at once, re-armed just before each attempt: an
  // attempt longer than the interval is followed at once by one more.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(state_mu_);
      if (state_cv_.wait_until(lock, due, [&] { return registry_stopped_; })) return;
    }
    due = std::chrono::steady_clock::now() + tuning_.registry_interval;
    std::scoped_lock attempt(attempt_mu_);
    if (stopping_) continue;
    try {
      registryAttempt(body);
    } catch (...) {
      // A logger that threw, or out of memory: that attempt failed; the
      // next one is due as usual.
    }
  }
}

void executor::registryAttempt(const std::string& body) {
  PostResult r = client_->Post("/api/registry", body, [this] { return stopping_.load(); });
  if (!r.error.empty()) {
    registered(RegistrationOutcome::kFailed);
    if (stopping_) return;  // abandoned by the stop: nothing to tell
    log->Error("%s", {"执行器注册失败1:" + r.error});
    return;
  }
  if (!r.read_error.empty()) {
    registered(RegistrationOutcome::kFailed);
    log->Error("%s", {"执行器注册失败2:" + r.read_error});
    return;
  }
  // Only the code counts; a body that is not JSON, or null, has none.
  res reply;
  DecodeResult decoded = Decode(r.body, reply);
  if (!decoded.null && reply.Code == 200) {
    registered(RegistrationOutcome::kOk);
    log->Info("%s", {"执行器注册成功:" + r.body});
  } else {
    registered(RegistrationOutcome::kRejected);
    log->Error("%s", {"执行器注册失败3:" + r.body});
  }
}

void executor::registered(RegistrationOutcome outcome) {
  last_registration_ = static_cast<int>(outcome);
  if (metrics_) metrics_->Registration(outcome);
}

// ---------------------------------------------------------------- health and metrics

void executor::startOps() {
  std::weak_ptr<executor> weak = weak_from_this();
  OpsEndpoints endpoints;
  endpoints.not_ready = [weak] {
    auto self = weak.lock();
    return self ? self->notReady() : std::string("gone");
  };
  endpoints.metrics = [weak] {
    auto self = weak.lock();
    return self ? self->exposition() : std::string();
  };
  ops_server_ =
      std::make_unique<HttpServer>(OpsServerConfig(opts.MetricsAddr, std::move(endpoints)));
  log->Info("%s", {"Serving health and metrics at " + opts.MetricsAddr});
  if (std::error_code ec = ops_server_->Start()) {
    log->Error("%s", {"listen tcp " + opts.MetricsAddr + ": " + ec.message()});
  }
}

std::string executor::notReady() const {
  if (stopping_) return "stopping";
  switch (last_registration_.load()) {
    case static_cast<int>(RegistrationOutcome::kOk):
      return "";
    case static_cast<int>(RegistrationOutcome::kFailed):
      return "the last registration got no answer from the admin";
    case static_cast<int>(RegistrationOutcome::kRejected):
      return "the admin refused the last registration";
    default:
      return "not registered with the admin yet";
  }
}

std::string executor::exposition() const {
  MetricsSample sample;
  sample.runs_in_progress = running_.load();
  sample.worker_threads = WorkerThreads();
  sample.reports = client_->Stats();
  return metrics_->Expose(sample);
}

// ---------------------------------------------------------------- removal

bool executor::registryRemove() {
  try {
    // A second stop signal abandons it.
    PostResult r = client_->Post("/api/registryRemove", Encode(registryRecord()),
                                 [this] { return secondStop(); });
    if (!r.error.empty()) {
      log->Error("%s", {"执行器摘除失败:" + r.error});
      return !r.unreached;
    }
    log->Info("%s", {"执行器摘除成功:" + r.body});
  } catch (...) {
    // Out of memory: the removal failed; whether the admin is there is unknown.
  }
  return true;
}

}  // namespace internal

// ---------------------------------------------------------------- public

std::shared_ptr<Executor> NewExecutor(std::vector<Option> opts) {
  return std::make_shared<internal::executor>(internal::newOptions(opts));
}

}  // namespace orvane
