// StopState (see stop_state.h).
#include "executor/stop_state.h"

namespace orvane::internal {

const char* StopPhaseName(StopPhase phase) {
  switch (phase) {
    case StopPhase::kServing:
      return "serving";
    case StopPhase::kRemoving:
      return "removing";
    case StopPhase::kDraining:
      return "draining";
    case StopPhase::kFlushing:
      return "flushing";
    case StopPhase::kDone:
      return "done";
  }
  // Reached only by a value outside the enum. Without a default case, a compiler can warn when a
  // new phase has no name here.
  return "?";
}

StopState::StopState(bool second_cuts) : second_cuts_(second_cuts) {}

// Affects later requests only; a cut already made is not taken back.
void StopState::SetSecondCuts(bool second_cuts) {
  std::scoped_lock lock(mu_);
  second_cuts_ = second_cuts;
}

// The phase is read and changed under one lock, so two simultaneous requests still count as a
// first and a second: from serving, one moves to removing and the other is then judged by
// second_cuts_.
void StopState::Request() {
  {
    std::scoped_lock lock(mu_);
    switch (phase_) {
      case StopPhase::kServing:
        phase_ = StopPhase::kRemoving;
        break;
      case StopPhase::kDraining:
        // Operators expect a second stop to cut a drain's wait short, asked
        // for or not: the drain is the one wait an application sets itself.
        cut_short_ = true;
        break;
      case StopPhase::kRemoving:
      case StopPhase::kFlushing:
        if (second_cuts_) cut_short_ = true;
        break;
      case StopPhase::kDone:
        // Nothing changed, so no waiter needs waking.
        return;
    }
  }
  cv_.notify_all();
}

// Wakes nobody: WaitStopped's condition has held since serving ended, and the other waits don't
// test the phase.
bool StopState::BeginDrain() {
  std::scoped_lock lock(mu_);
  if (phase_ != StopPhase::kRemoving) return false;
  phase_ = StopPhase::kDraining;
  return true;
}

// Draining may be skipped, so removing is accepted too. A repeated call finds kFlushing and
// returns false.
bool StopState::BeginFlush() {
  std::scoped_lock lock(mu_);
  if (phase_ != StopPhase::kRemoving && phase_ != StopPhase::kDraining) return false;
  phase_ = StopPhase::kFlushing;
  return true;
}

bool StopState::Finish() {
  std::scoped_lock lock(mu_);
  if (phase_ != StopPhase::kFlushing) return false;
  phase_ = StopPhase::kDone;
  return true;
}

// Testing the phase and marking the attempt under one lock leaves no gap for Request: either the
// attempt is marked before the stop, and WaitAttemptEnded sees it, or it is refused. The mark is a
// flag, not a count, so attempts must not overlap.
bool StopState::BeginAttempt() {
  std::scoped_lock lock(mu_);
  if (phase_ != StopPhase::kServing) return false;
  attempt_ = true;
  return true;
}

void StopState::EndAttempt() {
  {
    std::scoped_lock lock(mu_);
    attempt_ = false;
  }
  cv_.notify_all();
}

void StopState::WaitStopped() {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a stop that came before this call returns at once.
  cv_.wait(lock, [&] { return phase_ != StopPhase::kServing; });
}

StopWake StopState::WaitAttemptEnded(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, [&] { return !attempt_; }, deadline, /*cut_wakes=*/true);
}

StopWake StopState::WaitFor(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, done, deadline, /*cut_wakes=*/true);
}

StopWake StopState::WaitIgnoringCut(const std::function<bool()>& done,
                                    Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, done, deadline, /*cut_wakes=*/false);
}

StopWake StopState::WaitLocked(std::unique_lock<std::mutex>& lock,
                               const std::function<bool()>& done, Clock::time_point deadline,
                               bool cut_wakes) {
  // The result is ignored, as the reason is worked out again below under the same lock. If `done`
  // holds just as the deadline passes or a cut arrives, the answer is kDone. Since `done` runs at
  // least twice, even with a deadline already past, it must be free of side effects.
  cv_.wait_until(lock, deadline, [&] { return done() || (cut_wakes && cut_short_); });
  if (done()) return StopWake::kDone;
  if (cut_wakes && cut_short_) return StopWake::kCutShort;
  return StopWake::kDeadline;
}

void StopState::Notify() {
  // Taken and let go so that a waiter between its check and its sleep
  // cannot miss the wake-up.
  { std::scoped_lock lock(mu_); }
  cv_.notify_all();
}

// A snapshot: Request may move the phase on as soon as the lock is released. To act on the phase,
// use a method that tests and changes it in one step, such as BeginAttempt.
StopPhase StopState::Phase() const {
  std::scoped_lock lock(mu_);
  return phase_;
}

bool StopState::Stopping() const {
  std::scoped_lock lock(mu_);
  return phase_ != StopPhase::kServing;
}

bool StopState::CutShort() const {
  std::scoped_lock lock(mu_);
  return cut_short_;
}

}  // namespace orvane::internal
