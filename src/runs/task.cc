#include "runs/task.h"

#include <execinfo.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "logs/run_log.h"
#include "base/decimal.h"

namespace orvane {

// ---------------------------------------------------------------- Context

struct Context::State {
  std::optional<Clock::time_point> deadline;  // constant after construction
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  Reason cancel_reason = kNone;  // guarded by mu: set when cancelled
  // Set by AttachRunLog before the run's threads see the context; constant
  // afterwards.
  std::shared_ptr<internal::RunLog> run_log;
};

Context::Context() = default;

std::pair<Context, std::function<void()>> Context::WithCancel(
    std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  // The cancel function holds the state, not the Context, so either may
  // outlive the other.
  auto cancel = [s] {
    std::scoped_lock lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    s->cancel_reason =
        s->deadline && Clock::now() >= *s->deadline ? kDeadlineExceeded : kCancelled;
    s->cv.notify_all();
  };
  return {Context(std::move(s)), std::move(cancel)};
}

bool Context::Done() const { return Err() != kNone; }

Context::Reason Context::Err() const {
  if (!s_) return kNone;
  {
    std::scoped_lock lock(s_->mu);
    if (s_->cancelled) return s_->cancel_reason;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return kDeadlineExceeded;
  return kNone;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

void Context::Wait() const { WaitUntil(Clock::time_point::max()); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (!s_) {
    // Never done: sleep the whole time away.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    if (when == Clock::time_point::max()) {
      cv.wait(lock, [] { return false; });
    } else {
      cv.wait_until(lock, when, [] { return false; });
    }
    return false;
  }
  Clock::time_point until = when;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  if (until == Clock::time_point::max()) {
    s_->cv.wait(lock, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  }
  lock.unlock();
  return Done();
}

void Context::Log(std::string_view line) const {
  if (s_ && s_->run_log) s_->run_log->Append(line);
}

void Context::Logf(std::string_view format, std::initializer_list<Arg> a) const {
  if (!s_ || !s_->run_log) return;
  try {
    s_->run_log->Append(Sprintf(format, a));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the run goes on.
  }
}

namespace internal {

struct ContextAccess {
  static std::shared_ptr<Context::State> State(const Context& c) { return c.s_; }
};

std::shared_ptr<RunLog> RunLogOf(const Context& cxt) {
  auto s = ContextAccess::State(cxt);
  return s ? s->run_log : nullptr;
}

void AttachRunLog(const Context& cxt, std::shared_ptr<RunLog> log) {
  if (auto s = ContextAccess::State(cxt)) s->run_log = std::move(log);
}

}  // namespace internal

// ---------------------------------------------------------------- Task

namespace internal {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

std::string Task::Info() const {
  std::string s = "任务ID[" + Int64ToStr(Id) + "]任务名称[" + Name + "]参数：";
  if (Param) s += Param->ExecutorParams;
  return s;
}

namespace {

// Writes the calling worker's stack to standard error, as far as the
// unwinder can see it from the catch site.
void PrintStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  static const char kHead[] = "run worker stack:\n";
  ssize_t ignored = ::write(STDERR_FILENO, kHead, sizeof kHead - 1);
  (void)ignored;
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

void Task::Run(const std::function<void(int64_t, const std::string&)>& callback) const {
  std::function<void()> cancel = Cancel;  // read when the run begins
  try {
    std::string result = fn(Ext, *Param);
    callback(200, result);
  } catch (const TaskError& e) {
    // A failure the task function reports on purpose: no fault handling.
    try {
      callback(500, e.what());
    } catch (...) {
    }
    if (cancel) cancel();
  } catch (...) {
    std::string text;
    try {
      text = CurrentExceptionText();
    } catch (...) {
      // Out of memory for the text: reported without it.
    }
    // Each step on its own: the report must go whatever the logger does.
    try {
      // The Info() text carries request data: hand it over as a finished line.
      if (log) log->Info("%s", {Info() + " panic: " + text});
    } catch (...) {
    }
    try {
      Ext.Log("panic: " + text);
    } catch (...) {
    }
    PrintStack();
    try {
      callback(500, "task panic:" + text);
    } catch (...) {
      // A failing report must not take the worker down.
    }
    if (cancel) cancel();
  }
}

}  // namespace internal
}  // namespace orvane
