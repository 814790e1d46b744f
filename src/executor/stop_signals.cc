// The stop-signal relay (see stop_signals.h). The handler runs in signal
// context; the relay thread hands the events on; the feeds are made and
// destroyed on Run's thread.
#include "executor/stop_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::internal {

namespace {

struct SignalRelay {
  sem_t sem;
  std::mutex mu;
  std::vector<StopState*> fed;  // guarded by mu
};

// The relay, made (with its thread) on first use. Lock order: the relay's
// mutex, then a StopState's.
SignalRelay& Relay() {
  static SignalRelay* relay = [] {
    auto* r = new SignalRelay;  // leaked: the relay thread uses it until exit
    sem_init(&r->sem, 0, 0);
    std::thread([r] {
      for (;;) {
        if (sem_wait(&r->sem) != 0) continue;  // EINTR
        std::scoped_lock lock(r->mu);
        for (StopState* stop : r->fed) stop->Request();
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

// Installs the handlers (the relay is made first).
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

}  // namespace

StopSignalFeed::StopSignalFeed(StopState& stop) : stop_(stop) {
  // Fed before the handlers go in: a signal that comes in between is
  // handed to this stop, not lost.
  {
    SignalRelay& relay = Relay();
    std::scoped_lock lock(relay.mu);
    relay.fed.push_back(&stop_);
  }
  CatchStopSignals();
}

StopSignalFeed::~StopSignalFeed() {
  SignalRelay& relay = Relay();
  std::scoped_lock lock(relay.mu);
  relay.fed.erase(std::remove(relay.fed.begin(), relay.fed.end(), &stop_), relay.fed.end());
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
