// StopState: where an executor's stop stands, and the waits of the stop
// sequence. It defines
//   StopPhase  serving -> removing -> draining -> flushing -> done
//   StopState  the phase, whether the stop was cut short, the registration
//              attempt under way, and the waits on them
//
// A stop event (a stop signal from the relay, or a stop request) moves a
// serving executor to removing; Run moves it on, one named step at a time.
// What a later stop event does depends on the phase and on whether the
// application asked for second stops to cut (Options::SecondStopCuts):
//
//   phase     cuts=false          cuts=true
//   serving   begins the stop     begins the stop
//   removing  dropped             cuts the stop short
//   draining  cuts the stop short cuts the stop short
//   flushing  dropped             cuts the stop short
//   done      dropped             dropped
//
// Once cut short a stop stays so: every wait after it ends at once (the
// drain's runs are cancelled, the commands get no grace, the flush ends).
//
// Thread-safe: every member is guarded by the one mutex; the waits are on
// its one condition variable. Any thread may hand in events and read; the
// transitions are Run's (the stop sequence is one thread).
//
//   StopState stop(/*second_cuts=*/false);
//   stop.WaitStopped();                 // Run: until the first stop event
//   ...                                 // the removal
//   stop.BeginDrain();
//   if (stop.WaitFor([&] { return running == 0; }, bound) == StopWake::kCutShort) ...
#ifndef ORVANE_SRC_EXECUTOR_STOP_STATE_H_
#define ORVANE_SRC_EXECUTOR_STOP_STATE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvane::internal {

enum class StopPhase {
  kServing,   // no stop event yet
  kRemoving,  // the first stop event came: the registration ends and is removed
  kDraining,  // the runs in progress finish, or are cancelled (DrainTimeout > 0)
  kFlushing,  // the reports still waiting go out or to the outbox
  kDone,      // Run returns
};

// Why a wait ended.
enum class StopWake {
  kDone,      // what it waited for holds
  kDeadline,  // its deadline passed first
  kCutShort,  // a later stop event cut the stop short first
};

const char* StopPhaseName(StopPhase phase);

class StopState {
 public:
  using Clock = std::chrono::steady_clock;

  // `second_cuts`: a stop event after the first cuts the stop short in every
  // phase; otherwise only while it drains (see the table above).
  explicit StopState(bool second_cuts = false);
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;

  // Changes what later stop events do (the settings are read after the
  // executor is made). Any thread; meant for before the first stop event.
  void SetSecondCuts(bool second_cuts);

  // Events: a stop signal or a stop request. Any thread; never blocks for
  // long (the lock is only ever held for a few reads and writes).
  void Request();

  // Transitions, on Run's thread. Each moves on from the phases named and
  // returns true; from any other phase it changes nothing and returns false.
  bool BeginDrain();  // removing -> draining
  bool BeginFlush();  // removing or draining -> flushing
  bool Finish();      // flushing -> done

  // The registration loop's attempts. BeginAttempt returns false once a stop
  // event has come (no attempt may start then); else the attempt is under
  // way until EndAttempt.
  bool BeginAttempt();
  void EndAttempt();

  // Waits, on Run's thread.
  // Until the first stop event (no deadline).
  void WaitStopped();
  // Until no registration attempt is under way.
  StopWake WaitAttemptEnded(Clock::time_point deadline);
  // Until `done()` holds. `done` is called with the lock held: it must not
  // call back into this StopState, and whoever changes what it reads calls
  // Notify afterwards. Checked in this order: done, cut short, deadline.
  StopWake WaitFor(const std::function<bool()>& done, Clock::time_point deadline);
  // As WaitFor, but a cut does not end it: for the short while that a cut
  // itself grants (kCutShort is never returned).
  StopWake WaitIgnoringCut(const std::function<bool()>& done, Clock::time_point deadline);

  // Wakes the waits to look at their `done` again. Any thread.
  void Notify();

  // Reads. Any thread.
  StopPhase Phase() const;
  // A stop event has come (any phase past serving).
  bool Stopping() const;
  // A later stop event cut the stop short.
  bool CutShort() const;

 private:
  StopWake WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                      Clock::time_point deadline, bool cut_wakes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool second_cuts_;                       // guarded by mu_
  StopPhase phase_ = StopPhase::kServing;  // guarded by mu_
  bool cut_short_ = false;                 // guarded by mu_
  bool attempt_ = false;                   // guarded by mu_: a registration attempt is under way
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_STOP_STATE_H_
