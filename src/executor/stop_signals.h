// The stop signals: SIGINT, SIGQUIT and SIGTERM are caught by a handler that
// only posts a semaphore (all it may do there); one relay thread turns each
// post into a count under a mutex that every waiting Run watches. The
// handlers stay installed once Run has started waiting, so a second signal
// is simply counted. Any thread may read the count under Relay().mu.
#ifndef ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_
#define ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvane::internal {

struct SignalRelay {
  sem_t sem;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;  // guarded by mu: stop signals received so far
};

// The relay, made (with its thread) on first use.
SignalRelay& Relay();
// Installs the handlers (the relay is made first).
void CatchStopSignals();

// When a wait of `timeout` from `from` ends; a bound too far for the clock
// means none.
std::chrono::steady_clock::time_point DrainBound(std::chrono::steady_clock::time_point from,
                                                 std::chrono::milliseconds timeout);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_STOP_SIGNALS_H_
