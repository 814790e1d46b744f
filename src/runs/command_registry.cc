#include "runs/command_registry.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orvane::internal {

namespace {

using Clock = std::chrono::steady_clock;

// After the last SIGKILL, how long StopCommands waits for the commands to be
// reaped and their runs to go on to report.
constexpr auto kReapBound = std::chrono::seconds(1);
// How often StopCommands asks its `cut`.
constexpr auto kCutPoll = std::chrono::milliseconds(50);

struct Registry {
  std::mutex mu;
  std::condition_variable cv;      // a command came or went
  RunningCommand* head = nullptr;  // guarded by mu
};

Registry& Commands() {
  static Registry* r = new Registry;  // leaked: run threads may outlive main
  return *r;
}

Clock::time_point Plus(Clock::time_point t, std::chrono::milliseconds d) {
  if (d.count() <= 0) return t;
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t)) {
    return Clock::time_point::max();
  }
  return t + d;
}

}  // namespace

RunningCommand::RunningCommand(std::chrono::milliseconds grace)
    : grace_(std::max(grace, std::chrono::milliseconds(0))) {
  Registry& r = Commands();
  {
    std::scoped_lock lock(r.mu);
    next_ = r.head;
    if (r.head) r.head->prev_ = this;
    r.head = this;
  }
  r.cv.notify_all();  // a stop under way takes this one in hand too
}

RunningCommand::~RunningCommand() { Unregister(); }

void RunningCommand::Started(pid_t pgid) {
  Registry& r = Commands();
  {
    std::scoped_lock lock(r.mu);
    pgid_ = pgid;
  }
  r.cv.notify_all();
}

bool RunningCommand::Signal(int sig) {
  std::scoped_lock lock(Commands().mu);
  if (!registered_ || lost_ || pgid_ <= 0) return false;
  ::kill(-pgid_, sig);
  if (sig == SIGTERM && !term_at_) term_at_ = Clock::now();
  if (sig == SIGKILL) killed_ = true;
  return true;
}

void RunningCommand::Lost() {
  std::scoped_lock lock(Commands().mu);
  lost_ = true;
}

std::optional<Clock::time_point> RunningCommand::TermSentAt() const {
  std::scoped_lock lock(Commands().mu);
  return term_at_;
}

bool RunningCommand::StoppedByExecutor() const {
  std::scoped_lock lock(Commands().mu);
  return stopped_;
}

void RunningCommand::Unregister() {
  Registry& r = Commands();
  {
    std::scoped_lock lock(r.mu);
    if (!registered_) return;
    registered_ = false;
    if (prev_)
      prev_->next_ = next_;
    else
      r.head = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }
  r.cv.notify_all();
}

size_t StopCommands(Clock::time_point deadline, const std::function<bool()>& cut) noexcept {
  Registry& r = Commands();
  std::unique_lock lock(r.mu);
  // The list is walked afresh at each wake: a command that starts meanwhile
  // is ended with the others.
  size_t taken = 0;
  bool cut_done = false;
  for (;;) {
    if (cut && !cut_done) {
      lock.unlock();
      cut_done = cut();
      lock.lock();
    }
    const auto now = Clock::now();
    if (cut_done) deadline = std::min(deadline, now);
    auto wake = Clock::time_point::max();
    bool all_killed = true;
    for (RunningCommand* c = r.head; c; c = c->next_) {
      if (!c->stopped_) {
        c->stopped_ = true;
        ++taken;
      }
      // A lost command cannot be signalled: its RunCommand closes its output
      // after the grace.
      if (c->lost_ || c->killed_) continue;
      if (c->pgid_ <= 0) {
        all_killed = false;  // starting: Started wakes this loop
        continue;
      }
      if (!c->term_at_) {
        ::kill(-c->pgid_, SIGTERM);
        c->term_at_ = now;
      }
      const auto kill_at = std::min(Plus(*c->term_at_, c->grace_), deadline);
      if (now >= kill_at) {
        ::kill(-c->pgid_, SIGKILL);
        c->killed_ = true;
        continue;
      }
      all_killed = false;
      wake = std::min(wake, kill_at);
    }
    if (!r.head) break;
    if (all_killed) {
      const auto end = Plus(deadline, kReapBound);
      if (now >= end) break;
      wake = end;
    }
    // While a cut may come, it is asked again within 50 ms.
    if (cut && !cut_done) wake = std::min(wake, now + kCutPoll);
    if (wake == Clock::time_point::max()) {
      r.cv.wait(lock);
    } else {
      r.cv.wait_until(lock, wake);
    }
  }
  return taken;
}

size_t RunningCommands() {
  Registry& r = Commands();
  std::scoped_lock lock(r.mu);
  size_t n = 0;
  for (RunningCommand* c = r.head; c; c = c->next_) ++n;
  return n;
}

}  // namespace orvane::internal
