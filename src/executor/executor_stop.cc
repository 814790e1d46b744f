// The executor's stop sequence, run by Run on its own thread after the first
// stop signal: the reports to disk, the end of registration, the removal,
// the drain and the flush (see docs/operations.md, "The stop sequence", for the bounds).
// runEnded (run workers) and the test hooks wake its waits.
#include <algorithm>
#include <string>

#include "runs/command_registry.h"
#include "executor/executor.h"
#include "orvane/command.h"
#include "executor/stop_signals.h"

namespace orvane::internal {

namespace {

// How long a stop waits for a registration attempt under way to end once
// aborted (it ends within 50 ms; this only bounds a curl that does not).
constexpr std::chrono::milliseconds kAttemptEndBound{1000};
// Runs cancelled by a second stop signal: how long they get to report
// before the flush.
constexpr std::chrono::milliseconds kCancelledReportBound{500};

}  // namespace

// Run's steps after the stop signal: KeepAll, beginStop, the removal, then
// the drain (nothing without a drain bound), then flushReports. The drain
// waits on the signal relay, so a further stop signal wakes it; a run that
// ends wakes it too (runEnded).

uint64_t executor::waitForStop() {
  // The count is read before the handlers are installed: a signal that
  // arrives in between is counted after it, and ends the wait.
  SignalRelay& relay = Relay();
  std::unique_lock lock(relay.mu);
  const uint64_t seen = relay.count;
  lock.unlock();
  CatchStopSignals();
  {
    std::scoped_lock state(state_mu_);
    catching_stops_ = true;
  }
  maybeReady();  // a service manager may send its stop signal right after
  lock.lock();
  relay.cv.wait(lock, [&] { return stopsSince(seen) > 0; });
  return seen;
}

uint64_t executor::stopsSince(uint64_t signals_before) {
  std::scoped_lock state(state_mu_);
  return Relay().count - signals_before + stop_requests_;
}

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

// The commands get their grace, cut short by a second stop signal (one that
// came already, during a drain, gives none): SIGKILL to all of them at once.
size_t executor::stopCommands() {
  return StopCommands(std::chrono::steady_clock::now() + CommandOptions{}.grace,
                      [this]() noexcept {
                        try {
                          return secondStop();
                        } catch (...) {
                          return false;  // a lock that failed: the grace stands
                        }
                      });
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


}  // namespace orvane::internal
