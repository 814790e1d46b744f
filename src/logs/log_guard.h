// GuardedLogger: the application's logger as the runtime calls it. Made once
// at Init around whatever logger the application set; every runtime thread
// (handlers, run workers, the sender, the stop) logs through it plainly.
//
// A logger is the application's code: it may throw, and it may block (a full
// pipe, a stuck network sink). Nothing the runtime owes the admin (a reply, a
// report, a freed job, the stop) may depend on a log line, so:
//
//   - a throw is swallowed;
//   - with a bound (Bounds::wait, the LoggerWait option; 0 by default, as
//     the hand-off below doubled the processor time of a run and cut "/log"
//     to a third in bench/compare.sh), the rest of this list holds; without
//     one the logger is called on the caller's thread;
//   - every line is formatted on the caller's thread and handed to one log
//     thread, which alone calls the application's logger, one line at a time
//     in the order the lines were handed in;
//   - the caller waits until its own line has been written, for at most
//     `wait` (Bounds), then goes on. While a line is overdue (a caller gave
//     up waiting and the logger has not caught up with the queue since),
//     callers do not wait at all: they queue their line and go on;
//   - the queue holds at most `max_lines` lines and `max_bytes` bytes (one
//     line alone is always taken, whatever its size). A line past that is
//     counted, not written; once the logger moves again, one error line says
//     how many were dropped, in the place where they would have been.
//
// Why the caller waits for its line rather than just queueing it: a caller
// goes on only once its line is out, as it did when it called the logger
// itself, so the order of the console (the runtime's lines between the
// application's own prints, and between threads that hand work to each
// other) stays exactly what it was, as long as the logger keeps up.
//
// Why not call the logger on the caller's thread while it is healthy and
// hand off only once a call got stuck: the call that gets stuck is on the
// caller's stack, and nothing can take that thread back from it. With the
// serving thread as that caller, "/run" would never be answered again. The
// hand-off costs two thread switches per line (figures in bench/).
//
// What the application's logger sees: every line as finished text, as
// Info("%s", {text}) or Error("%s", {text}) (see orvane/log.h), called from
// the log thread. Thread-safe; the destructor gives the queue up to `wait`
// to be written, then leaves the log thread to finish (or stay stuck) alone.
#ifndef ORVANE_SRC_LOGS_LOG_GUARD_H_
#define ORVANE_SRC_LOGS_LOG_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/log.h"

namespace orvane::internal {

class GuardedLogger final : public Logger {
 public:
  struct Bounds {
    // How long a caller waits for its line; 0 (or less): no log thread,
    // the logger is called on the caller's thread (throws still swallowed).
    std::chrono::milliseconds wait{100};
    size_t max_lines = 4096;              // lines waiting for the logger
    size_t max_bytes = size_t{4} << 20;   // their bytes
  };

  explicit GuardedLogger(std::shared_ptr<Logger> inner) : GuardedLogger(std::move(inner), Bounds{}) {}
  GuardedLogger(std::shared_ptr<Logger> inner, Bounds bounds);
  ~GuardedLogger() override;
  GuardedLogger(const GuardedLogger&) = delete;
  GuardedLogger& operator=(const GuardedLogger&) = delete;

  void Error(std::string_view format, std::initializer_list<Arg> a = {}) noexcept override;
  void Info(std::string_view format, std::initializer_list<Arg> a = {}) noexcept override;

  // Lines dropped past the queue's bound so far (each counted once). Thread-safe.
  uint64_t dropped() const;

  struct Shared;  // the queue and the log thread's state (log_guard.cc)

 private:
  void Hand(bool error, std::string_view format, std::initializer_list<Arg> a) noexcept;

  const std::shared_ptr<Logger> inner_;
  const Bounds bounds_;
  std::shared_ptr<Shared> s_;  // null when no log thread could be started: lines go inline
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_LOG_GUARD_H_
