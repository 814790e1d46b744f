// The stop-signal relay (see stop_signals.h). The handler runs in signal
// context; the relay thread and the callers of Relay() anywhere.
#include "executor/stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace orvane::internal {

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

namespace {

void OnStopSignal(int) {
  int saved = errno;
  sem_post(&Relay().sem);
  errno = saved;
}

}  // namespace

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


std::chrono::steady_clock::time_point DrainBound(std::chrono::steady_clock::time_point from,
                                                 std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - from;
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
    return Clock::time_point::max();
  }
  return from + timeout;
}

}  // namespace orvane::internal
