// The stop signals: SIGINT, SIGQUIT and SIGTERM are caught by a handler that
// only posts a semaphore (all it may do there); one relay thread turns each
// post into a stop event for every StopState fed at that moment. The
// handlers stay installed once a Run has begun waiting, so that a later
// signal reaches the stop (which decides what it does) instead of ending
// the process.
#ifndef ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_
#define ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_

#include <chrono>

#include "executor/stop_state.h"

namespace orvane::internal {

// Hands every stop signal that arrives while it lives to `stop`, and
// installs the handlers (once for the process; they stay). The relay holds
// `stop` only while the feed lives: after its destructor returns no event
// is handed in any more.
// REQUIRES: `stop` outlives the feed. Made and destroyed on one thread.
class StopSignalFeed {
 public:
  explicit StopSignalFeed(StopState& stop);
  ~StopSignalFeed();
  StopSignalFeed(const StopSignalFeed&) = delete;
  StopSignalFeed& operator=(const StopSignalFeed&) = delete;

 private:
  StopState& stop_;
};

// When a wait of `timeout` from `from` ends; a bound too far for the clock
// means none.
std::chrono::steady_clock::time_point DrainBound(std::chrono::steady_clock::time_point from,
                                                 std::chrono::milliseconds timeout);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_
