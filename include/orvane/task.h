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
// Thread safety: a Context may be copied and used from any number of threads
// at once; all copies share one state. Done, Wait and WaitFor may be called
// at any time, also after the run has ended. A done context stays done.
#ifndef ORVANE_TASK_H_
#define ORVANE_TASK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvane/dto.h"

namespace orvane {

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

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null: never done
};

// A task function. Runs on a worker thread of its own, may block as long as
// it likes, may throw (the run is then reported with code 500 and
// "task panic:" + the exception's text). Returns the result message reported
// to the admin with code 200. `param` stays valid until the function returns.
using TaskFunc = std::function<std::string(const Context& cxt, const RunReq& param)>;

}  // namespace orvane

#endif  // ORVANE_TASK_H_
