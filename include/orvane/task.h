// orvane/task.h: the run context and the task function type.
//
// Every accepted run gets a Context of its own. It becomes done, once and for
// good, when the run is cancelled (a kill from the admin, or a later run of
// the same job that replaces it with "COVER_EARLY") or when its deadline
// passes (the request's "executorTimeout" seconds after the run was
// accepted, when above 0). Stopping is cooperative: a task function that
// never looks at its context runs to its end.
//
//   std::string Poll(const orvane::Context& cxt, const orvane::RunReq& param) {
//     while (!cxt.Done()) {
//       DoSomeWork(param.ExecutorParams);
//       if (cxt.WaitFor(std::chrono::seconds(1))) break;  // sleeps, wakes early when done
//     }
//     return cxt.Err() == orvane::Context::kCancelled ? "stopped" : "done";
//   }
//
// A run's context also carries the run's log when the executor keeps run
// logs (LogDir): Log and Logf append lines to it, which the admin reads
// through "/log". Without a run log the calls are accepted and dropped.
//
//   cxt.Logf("step %d of %d", {i, n});
//
// Thread safety: a Context may be copied and used from any number of threads
// at once; all copies share one state. Done, Wait, WaitFor, Log and Logf may
// be called at any time, also after the run has ended. A done context stays
// done.
#ifndef ORVANE_TASK_H_
#define ORVANE_TASK_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "orvane/dto.h"
#include "orvane/log.h"

namespace orvane {

namespace internal {
class RunLog;
struct ContextAccess;
}  // namespace internal

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  enum Reason { kNone, kCancelled, kDeadlineExceeded };

  // A context that is never done (no cancel function, no deadline).
  Context();

  // A new context and the function that cancels it. With a deadline, the
  // context is also done from that moment on. Calling the cancel function
  // more than once, or after the deadline, changes nothing.
  static std::pair<Context, std::function<void()>> WithCancel(
      std::optional<Clock::time_point> deadline = std::nullopt);

  // True once cancelled or past the deadline. Never waits.
  bool Done() const;
  // Why the context is done: kCancelled or kDeadlineExceeded (whichever came
  // first), kNone while it is not.
  Reason Err() const;
  // The deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until done. On a context without deadline that nobody cancels,
  // this waits for ever.
  void Wait() const;
  // Blocks until done or until `timeout` has passed; returns Done().
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }
  // Blocks until done or until `when`; returns Done().
  bool WaitUntil(Clock::time_point when) const;

  // Appends `line` to the run's log, behind the local time; a text with
  // newlines becomes several lines. Lines of concurrent calls never mix.
  // Writes synchronously; never throws. Dropped without a run log.
  void Log(std::string_view line) const;
  // Log(Sprintf(format, a)): the runtime's formatter (orvane/log.h).
  void Logf(std::string_view format, std::initializer_list<Arg> a) const;

 private:
  friend struct internal::ContextAccess;
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null: never done
};

// A task function. Runs on a worker thread of its own, may block as long as
// it likes, may throw (the run is then reported with code 500 and
// "task panic:" + the exception's text). Returns the result message reported
// to the admin with code 200. `param` stays valid until the function returns.
// To report a failure without the fault handling (no "task panic:" prefix, no
// stack trace), throw a TaskError: the run is reported with code 500 and its
// text as it is.
using TaskFunc = std::function<std::string(const Context& cxt, const RunReq& param)>;

// A failure a task function reports on purpose: code 500, what() as message.
class TaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvane

#endif  // ORVANE_TASK_H_
