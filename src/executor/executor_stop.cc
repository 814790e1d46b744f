// The executor's stop sequence, run by Run on its own thread after the first
// stop signal: the reports to disk, the end of registration, the removal,
// the drain and the flush (see docs/operations.md, "The stop sequence", for the bounds).
// Its state and waits are stop_'s (stop_state.h); runEnded (run workers),
// the signal relay and the test hooks wake them.
#include <algorithm>
#include <string>

#include "runs/command_registry.h"
#include "executor/executor.h"
#include "orvane/command.h"

namespace orvane::internal {

namespace {

// How long a stop waits for a registration attempt under way to end once
// aborted (it ends within 50 ms; this only bounds a curl that does not).
constexpr std::chrono::milliseconds kAttemptEndBound{1000};
// Runs cancelled as the stop was cut short: how long they get to report
// before the flush.
constexpr std::chrono::milliseconds kCancelledReportBound{500};

}  // namespace

// Run's steps after the stop signal: KeepAll, beginStop, the removal, then
// the drain (nothing without a drain bound), then flushReports; stop_ moves
// through its phases as they go. The drain waits on stop_, so a stop event
// that cuts the stop short wakes it; a run that ends wakes it too
// (runEnded).

void executor::waitForStop(std::optional<StopSignalFeed>& feed) {
  feed.emplace(stop_);
  {
    std::scoped_lock state(state_mu_);
    catching_stops_ = true;
  }
  maybeReady();  // a service manager may send its stop signal right after
  stop_.WaitStopped();
}

// From the stop event on the executor is not ready, and the registration
// loop makes no more attempts (stop_ refuses them): the one under way, if
// any, is aborted and its end awaited (its transfer is left within 50 ms),
// so nothing registers the executor again once the removal is through. The
// loop itself stays, idle: it keeps the executor alive as before. With a
// drain, "/run" is refused from the stop event on.
void executor::beginStop() {
  (void)stop_.WaitAttemptEnded(std::chrono::steady_clock::now() + kAttemptEndBound);
}

void executor::drain(std::chrono::steady_clock::time_point bound) {
  if (opts.DrainTimeout.count() <= 0) return;
  const int64_t in_progress = running_.load();
  log->Info("%s", {"Draining: " + std::to_string(in_progress) + " runs in progress, waiting up to " +
           std::to_string(opts.DrainTimeout.count()) + " ms"});
  StopWake end = waitRuns(bound);
  int64_t cancelled = 0;
  if (end != StopWake::kDone) {
    // The cancelled runs report as any run does; a stop cut short does not
    // wait for them.
    cancelled = running_.load();
    cancelRuns();
    if (end == StopWake::kDeadline) {
      const auto grace = DrainBound(std::chrono::steady_clock::now(), tuning_.drain_grace);
      if (waitRuns(grace) == StopWake::kCutShort) end = StopWake::kCutShort;
    }
    if (end == StopWake::kCutShort) {
      // The runs the cut cancelled get a short while to end and hand in
      // their reports, which the flush then keeps.
      (void)stop_.WaitIgnoringCut([&] { return running_.load() == 0; },
                                  std::chrono::steady_clock::now() + kCancelledReportBound);
    }
  }
  const char* why = end == StopWake::kDone       ? "every run finished"
                    : end == StopWake::kDeadline ? "time limit"
                                                 : "second stop signal";
  // A run that slipped past the refusal as the stop began is counted
  // neither way.
  const int64_t finished = std::max<int64_t>(in_progress - cancelled, 0);
  log->Info("%s", {std::string("Drain ended (") + why + "): " + std::to_string(finished) +
           " finished, " + std::to_string(cancelled) + " cancelled, " +
           std::to_string(running_.load()) + " still running"});
}

StopWake executor::waitRuns(std::chrono::steady_clock::time_point until) {
  return stop_.WaitFor([&] { return running_.load() == 0; }, until);
}

// Every run still in the run list: runs killed or replaced are cancelled
// already.
void executor::cancelRuns() {
  for (const std::shared_ptr<Task>& run : runList->Values()) run->Cancel();
}

// The commands get their grace, cut short with the stop (one cut already,
// during a drain, gives none): SIGKILL to all of them at once.
size_t executor::stopCommands() {
  return StopCommands(std::chrono::steady_clock::now() + CommandOptions{}.grace,
                      [this]() noexcept {
                        try {
                          return stop_.CutShort();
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

void executor::TEST_Stop() { stop_.Request(); }

}  // namespace orvane::internal
