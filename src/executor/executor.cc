// The executor: Init, Run up to the stop signal, and the three handlers with
// the run's worker. Handlers run on the server's handler threads, work on a
// run's worker thread, Run on the application's thread. The rest of the
// executor: executor_registry.cc (registration, removal), executor_reports.cc
// (reports), executor_stop.cc (the stop sequence), stop_signals.cc (the
// signal relay).
#include "executor/executor.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "runs/command_registry.h"
#include "wire/dto.h"
#include "logs/log_guard.h"
#include "logs/log_handler.h"
#include "logs/log_retention.h"
#include "executor/ops_server.h"
#include "executor/options_internal.h"
#include "orvane/command.h"
#include "orvane/file_log_handler.h"
#include "logs/run_log.h"
#include "executor/start_checks.h"
#include "http/tls_credentials.h"
#include "base/decimal.h"
#include "base/byte_list.h"
#include "wire/replies.h"
#include "base/worker.h"

namespace orvane {

namespace internal {

namespace {

constexpr std::string_view kCoverEarly = "COVER_EARLY";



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
  // costs its line, never what the runtime owes the admin; with LoggerWait,
  // one that blocks costs at most that long a line.
  GuardedLogger::Bounds bounds;
  bounds.wait = opts.LoggerWait;
  log = std::make_shared<GuardedLogger>(opts.logger() ? opts.logger() : DefaultLogger(), bounds);
  regList = std::make_shared<taskList>();
  runList = std::make_shared<taskList>();
  address = opts.ExecutorIp + ":" + opts.ExecutorPort;
  AdminClientConfig cc;
  cc.server_addr = opts.ServerAddr;
  cc.access_token = opts.AccessToken;
  cc.ca_file = opts.AdminCAFile;
  cc.client_cert_file = opts.AdminClientCertFile;
  cc.client_key_file = opts.AdminClientKeyFile;
  cc.timeout = opts.Timeout;
  cc.connect_bound = tuning_.admin_connect_bound;
  cc.overall_bound = tuning_.admin_overall_bound;
  cc.retry_for = opts.ReportRetryFor;
  cc.first_backoff = tuning_.report_first_backoff;
  cc.max_backoff = tuning_.report_max_backoff;
  cc.max_reports = opts.ReportQueueMax;
  cc.max_report_bytes = opts.ReportQueueBytes;
  cc.report_batch = opts.ReportBatch;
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
  // Pages in a browser are refused on every path (the server's caller rule).
  cfg.callers.allowed_origins = opts.AllowedOrigins;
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
  Status tls_error;
  if (!opts.TlsCertFile.empty()) {
    // A renewal that does not load is told from the accept strand, which a
    // logger that blocks must not hold up: a thread of its own tells it
    // (rare: once per changed content of the files).
    auto tell = [weak](std::string_view message) {
      std::string line(message);
      if (!SpawnWorker([weak, line] {
            if (auto self = weak.lock()) self->log->Error("%s", {line});
          })) {
        StdLog(line);  // no thread to spare: standard error at least
      }
    };
    Result<std::shared_ptr<TlsCredentials>> tls =
        TlsCredentials::Load({.cert_file = opts.TlsCertFile,
                              .key_file = opts.TlsKeyFile,
                              .client_ca_file = opts.TlsClientCAFile,
                              .recheck = tuning_.tls_recheck},
                             tell);
    if (tls.ok()) {
      cfg.tls = *std::move(tls);
    } else {
      tls_error = tls.status();
    }
  }
  cfg.max_connections = opts.MaxConnections;
  server_ = std::make_unique<HttpServer>(std::move(cfg));

  log->Info("%s", {"Starting server at " + address});
  std::error_code ec;
  if (!tls_error.ok()) {
    // Never plain HTTP where TLS was asked for: the port stays closed.
    ec = std::make_error_code(std::errc::invalid_argument);
    log->Error("%s", {"listen tcp " + address + ": " + tls_error.message()});
  } else if ((ec = server_->Start())) {
    // The executor stays up (the admin may still be told of it, and a stop
    // signal still ends Run), but the reason must not go unsaid.
    log->Error("%s", {"listen tcp " + address + ": " + ec.message()});
  }
  if (ec) {
    // Never served, so never ready (/readyz); set before the ops listener starts.
    unserved_ = "the executor's port is not served: listen tcp " + address + ": " +
                (tls_error.ok() ? ec.message() : tls_error.message());
  }
  // Settings that leave the executor open to others: one line each.
  for (const std::string& w : StartWarnings(opts)) log->Error("%s", {w});
  if (metrics_) startOps();
  {
    std::scoped_lock lock(state_mu_);
    serving_ = true;
    port_ = ec ? 0 : server_->port();
  }
  state_cv_.notify_all();

  // The stop signals reach stop_ from here until Run returns.
  stop_.SetSecondCuts(opts.SecondStopCuts);
  std::optional<StopSignalFeed> feed;
  waitForStop(feed);
  // ---- removing (stop_state.h says what a later stop signal does in each
  // phase).
  tellLifecycle(Lifecycle::kStopping);
  const auto drain_bound = DrainBound(std::chrono::steady_clock::now(), opts.DrainTimeout);
  // Before anything else of the stop: every report waiting is on disk (with
  // LogDir), so a kill from here on loses none of them.
  client_->KeepAll();
  beginStop();
  // Commands (RunCommand) never outlive the executor: ended at once
  // without a drain, after the drain with one (command_registry.h).
  auto end_commands = [&] {
    const size_t n = stopCommands();
    if (n > 0) log->Info("%s", {"Commands ended at stop: " + std::to_string(n)});
  };
  const bool drains = opts.DrainTimeout.count() > 0;
  if (!drains) end_commands();
  const bool admin_reachable = registryRemove();
  // ---- draining
  if (drains) {
    stop_.BeginDrain();
    drain(drain_bound);
    end_commands();
  }
  // ---- flushing
  stop_.BeginFlush();
  flushReports(admin_reachable);
  stop_.Finish();
  return {};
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
  // The reply is built under the lock and written once it is released, so
  // that a client reading its reply slowly holds up no other run or kill.
  // The log lines after it follow, outside the lock.
  auto reply = [&lock, &writer](const std::string& built) {
    lock.unlock();
    writer.Write(built);
  };
  PrintByteListLine("req =  ", body);

  auto param = std::make_shared<RunReq>();
  DecodeResult decoded = Decode(body, *param);
  if (!decoded.ok() || decoded.null) {
    // A null body decodes without error but gives no request to run.
    reply(returnCall(*param, 500, "params err"));
    refused(RunRefusal::kParams);
    log->Error("%s", {"参数解析错误:" + body});
    return;
  }
  log->Info("任务参数:%v", {*param});

  const std::string key = Int64ToStr(param->JobID);
  // With a drain, "/run" is refused from the stop signal on.
  if (opts.DrainTimeout.count() > 0 && stop_.Stopping()) {
    reply(returnCall(*param, 500, "The executor is stopping"));
    refused(RunRefusal::kStopping);
    log->Error("%s", {"run of job " + key + " refused, the executor is stopping: " +
                            param->ExecutorHandler});
    return;
  }
  std::shared_ptr<Task> registered = regList->Get(param->ExecutorHandler);
  if (!registered) {
    reply(returnCall(*param, 500, "Task not registered"));
    refused(RunRefusal::kNotRegistered);
    log->Error("%s", {"任务[" + key + "]没有注册:" + param->ExecutorHandler});
    return;
  }
  // The run's report must have room when it ends: the room is taken now, or
  // the run does not start. Runs in progress and reports waiting together
  // stay within the report queue's bound, so that no accepted run goes
  // unreported.
  std::string busy;
  auto slot = std::make_shared<AdminClient::ReportSlot>(client_->ReserveReport(&busy));
  if (!*slot) {
    reply(returnCall(*param, 500, "executor busy: " + busy));
    refused(RunRefusal::kReportsFull);
    log->Error("%s", {"run of job " + key + " refused, executor busy: " + busy});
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

  // One look at the run list on the common path: the job is free and the
  // run is filed at once.
  if (std::shared_ptr<Task> earlier = runList->SetIfAbsent(key, run)) {
    if (param->ExecutorBlockStrategy != kCoverEarly) {
      reply(returnCall(*param, 500, "There are tasks running"));
      refused(RunRefusal::kRunning);
      log->Error("%s", {"任务[" + key + "]已经在运行了:" + param->ExecutorHandler});
      return;
    }
    // The earlier run is cancelled and this one takes its place; should the
    // earlier one report meanwhile, its DelIf leaves this entry alone.
    earlier->Cancel();
    runList->Set(key, run);
  }
  ++running_;
  bool started = SpawnWorker([self = shared_from_this(), run, slot] { self->work(run, *slot); });
  if (!started) {
    // The system refused a thread: the run never starts, so it must not
    // stay in the run list or be reported as started.
    runEnded();
    runList->DelIf(key, run.get());
    cancel();
    reply(returnCall(*param, 500, "Task start err"));
    refused(RunRefusal::kStartFailed);
    log->Error("%s", {"任务[" + key + "]启动失败:" + param->ExecutorHandler});
    return;
  }
  // The run has started: the admin must hear so whatever the logger does.
  log->Info("%s", {"任务[" + key + "]开始执行:" + param->ExecutorHandler});
  reply(returnGeneral());
}

void executor::refused(RunRefusal why) {
  if (metrics_) metrics_->RunRefused(why);
}

// ---------------------------------------------------------------- the run's worker

void executor::work(const std::shared_ptr<Task>& run, AdminClient::ReportSlot& slot) {
  const auto began = std::chrono::steady_clock::now();
  // Opened here rather than by "/run": the file's creation stays out of the
  // executor lock, which serialises every "/run". The task function has not
  // started, so nothing else uses the run's log yet.
  run->runLog = BeginRunLog(opts.LogDir, *run->Param, log);
  if (run->runLog) AttachRunLog(run->Ext, run->runLog);
  if (run->metrics) metrics_->RunStarted(*run->metrics);
  run->Run([&](int64_t code, const std::string& msg) {
    RunLogResult(run->runLog.get(), code, msg);
    runFinished(*run, code, began);
    callback(run, code, msg, slot);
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
  if (running_.fetch_sub(1) == 1) stop_.Notify();
}

// ---------------------------------------------------------------- "/kill"

void executor::killTask(ReplyWriter& writer, const RouteRequest& request) {
  std::unique_lock lock(mu);
  // As for "/run": built under the lock, written after it.
  auto reply = [&lock, &writer](const std::string& built) {
    lock.unlock();
    writer.Write(built);
  };
  // Whatever reading says, the job id it filled in (0 when none) is used; a
  // null body fills nothing.
  killReq req;
  (void)Decode(request.body, req);
  const std::string key = Int64ToStr(req.JobID);
  if (std::shared_ptr<Task> run = runList->Get(key)) {
    run->Cancel();
    runList->DelIf(key, run.get());
    reply(returnGeneral());
    return;
  }
  reply(returnKill(req, 500));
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
  HttpServerConfig cfg = OpsServerConfig(opts.MetricsAddr, std::move(endpoints));
  cfg.callers.allowed_origins = opts.AllowedOrigins;
  ops_server_ = std::make_unique<HttpServer>(std::move(cfg));
  log->Info("%s", {"Serving health and metrics at " + opts.MetricsAddr});
  if (std::error_code ec = ops_server_->Start()) {
    log->Error("%s", {"listen tcp " + opts.MetricsAddr + ": " + ec.message()});
  }
}

std::string executor::notReady() const {
  if (stop_.Stopping()) return "stopping";
  if (!unserved_.empty()) return unserved_;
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

}  // namespace internal

// ---------------------------------------------------------------- public

std::shared_ptr<Executor> NewExecutor(std::vector<Option> opts) {
  return std::make_shared<internal::executor>(internal::newOptions(opts));
}

}  // namespace orvane
