// Waiting in tests: a Gate that opens once, a Latch that counts down to
// zero, and WaitUntil for conditions that have no condition variable.
//
// A test waits for something to happen, never for a fixed time: on a loaded
// two-core machine a fixed time is too short now and then. The waits here
// take generous bounds (kPatience) that only a broken build runs into; a
// passing test returns as soon as its condition holds. A fixed wait is
// left only where a test shows that something does NOT happen, as a named
// constant that says what it gives time for.
#ifndef ORVANE_TESTS_SUPPORT_SYNC_H_
#define ORVANE_TESTS_SUPPORT_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::testing {

// How long a wait for something that must happen may take before the test
// gives up: far past what it takes on a loaded machine or under sanitizers.
inline constexpr std::chrono::seconds kPatience{20};

// Whether `pred` held within `within`; it is first asked at once and then
// every `step`, the last time at the deadline. For conditions that no
// condition variable announces (files,
// counters of another process, what a server's log or statistics show). The
// predicate runs on the calling thread only.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration within = kPatience,
               std::chrono::steady_clock::duration step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A one-shot notification that threads wait at: closed until Open, open for
// good after. Pass also counts the threads that reached it, so a test can
// wait until the task functions or handlers it holds are all in.
//
// Any thread may call any method. A Gate must outlive every thread that may
// still be inside Pass or Wait: when task functions may outlive the test
// (an executor's workers), share it through a shared_ptr that they hold.
// Open before destroying a Gate that holds threads, or they wait for good.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Opens the gate and wakes every waiter; later calls change nothing.
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() const {
    std::scoped_lock lock(mu_);
    return open_;
  }

  // Counts the caller as arrived, then blocks until the gate is open.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Whether the gate opened within `within`; counts no arrival.
  bool WaitOpen(std::chrono::steady_clock::duration within = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return open_; });
  }

  // Whether `n` callers of Pass had arrived within `within`.
  bool WaitArrived(int n, std::chrono::steady_clock::duration within = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return arrived_ >= n; });
  }
  int arrived() const {
    std::scoped_lock lock(mu_);
    return arrived_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  int arrived_ = 0;    // guarded by mu_
};

// Counts down from `count`; Wait returns once it reached zero. For "all n
// callbacks have come", where the callbacks run on threads of the code under
// test. Counting down past zero changes nothing.
//
// Any thread may call any method. The Latch must outlive every thread that
// may still call CountDown.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void CountDown() {
    std::scoped_lock lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  // Whether the count reached zero within `within`.
  bool Wait(std::chrono::steady_clock::duration within = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return count_ == 0; });
  }
  int count() const {
    std::scoped_lock lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_;  // guarded by mu_
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SYNC_H_
