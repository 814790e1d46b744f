/*
 * Holds the registered executors and the started runs behind one mutex, which the public methods
 * keep for their whole body; they hand back copies, not pointers into the containers. Runs enter
 * at the front of a deque with rising log ids, and the updates that name a log id find their run
 * through FindLocked and change nothing once it has been forgotten. A run leaves kRunning by a
 * refusal or a report, and a report may still replace a refusal. Expiry is lazy: it happens inside
 * Executors, not on a timer.
 */
#include "dev/admin_state.h"

#include <algorithm>
#include <utility>

namespace orvane::dev {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::kRunning: return "running";
    case RunState::kDone: return "done";
    case RunState::kRefused: return "refused";
  }
  return "unknown";
}

std::optional<ExecutorEntry> AdminState::Register(const std::string& key,
                                                  const std::string& address,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Finds the entry or creates a blank one, so a renewal does not grow the map. The reference
  // survives the erase below, because std::map leaves its other nodes in place.
  ExecutorEntry& e = executors_[{key, address}];
  e.key = key;
  e.address = address;
  e.last = now;
  e.last_millis = NowMillis();
  if (executors_.size() <= kMaxExecutors) return std::nullopt;
  // A scan of kMaxExecutors + 1 entries, only when a new one passed the
  // bound. The one just registered stays, whatever the times passed in.
  auto oldest = executors_.end();
  for (auto it = executors_.begin(); it != executors_.end(); ++it) {
    if (&it->second == &e) continue;
    if (oldest == executors_.end() || it->second.last < oldest->second.last) oldest = it;
  }
  // Moved out before the erase destroys the node. The map holds at least two entries here, so the
  // loop has found one besides e.
  ExecutorEntry dropped = std::move(oldest->second);
  executors_.erase(oldest);
  return dropped;
}

bool AdminState::Remove(const std::string& key, const std::string& address) {
  std::lock_guard lock(mu_);
  return executors_.erase({key, address}) > 0;
}

std::vector<ExecutorEntry> AdminState::Executors(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<ExecutorEntry> live;
  for (auto it = executors_.begin(); it != executors_.end();) {
    // An entry exactly 90 seconds old is already expired.
    if (now - it->second.last >= kExecutorTtl) {
      it = executors_.erase(it);
    } else {
      live.push_back(it->second);
      ++it;
    }
  }
  return live;
}

RunEntry AdminState::StartRun(RunEntry run) {
  std::lock_guard lock(mu_);
  // Taken under the same lock as the push below, so ids strictly decrease from front to back, as
  // the search in FindLocked requires.
  run.log_id = next_log_id_++;
  if (run.job_id == 0) run.job_id = run.log_id;
  run.start_millis = NowMillis();
  run.state = RunState::kRunning;
  runs_.push_front(run);
  if (runs_.size() > kMaxRuns) runs_.pop_back();
  return run;
}

// The caller must hold mu_ and drop the pointer before releasing it, since a later StartRun may
// pop the entry.
RunEntry* AdminState::FindLocked(int64_t log_id) {
  // Newest first and log ids decrease along the deque: a binary search.
  auto it = std::lower_bound(runs_.begin(), runs_.end(), log_id,
                             [](const RunEntry& r, int64_t id) { return r.log_id > id; });
  // The search stops at the first id not above the wanted one, so equality must be checked: with
  // 12, 11, 10 stored, 13 stops at 12 and 9 reaches the end.
  return it != runs_.end() && it->log_id == log_id ? &*it : nullptr;
}

void AdminState::SetBroadcastOf(int64_t log_id, int64_t first) {
  std::lock_guard lock(mu_);
  if (RunEntry* run = FindLocked(log_id)) run->broadcast_of = first;
}

void AdminState::Retarget(int64_t log_id, const std::string& executor) {
  std::lock_guard lock(mu_);
  if (RunEntry* run = FindLocked(log_id)) run->executor = executor;
}

void AdminState::Refuse(int64_t log_id, int64_t code, const std::string& msg) {
  std::lock_guard lock(mu_);
  RunEntry* run = FindLocked(log_id);
  if (run == nullptr || run->state != RunState::kRunning) return;
  run->state = RunState::kRefused;
  run->code = code;
  run->msg = msg;
  run->end_millis = NowMillis();
}

bool AdminState::Report(int64_t log_id, int64_t code, const std::string& msg) {
  std::lock_guard lock(mu_);
  RunEntry* run = FindLocked(log_id);
  // The state is not checked, so a run marked kRefused still becomes kDone when its executor
  // reports after all.
  if (run == nullptr) return false;
  // A run whose task faulted while its success was reported is reported
  // twice; the last report stands.
  run->state = RunState::kDone;
  run->code = code;
  run->msg = msg;
  run->end_millis = NowMillis();
  return true;
}

void AdminState::ReportUnreadable(int64_t log_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  RunEntry* run = FindLocked(log_id);
  // Unlike Report, this yields to an earlier report, though it does replace a refusal.
  if (run == nullptr || run->state == RunState::kDone) return;
  run->state = RunState::kDone;
  run->code = 500;
  run->msg = reason;
  run->end_millis = NowMillis();
}

void AdminState::MarkKill(const std::string& executor, int64_t job_id) {
  std::lock_guard lock(mu_);
  for (RunEntry& run : runs_) {
    if (run.job_id == job_id && run.executor == executor && run.state == RunState::kRunning) {
      // Only the flag changes; the run stays kRunning until a report ends it.
      run.kill_requested = true;
    }
  }
}

std::optional<RunEntry> AdminState::Run(int64_t log_id) const {
  std::lock_guard lock(mu_);
  RunEntry* run = const_cast<AdminState*>(this)->FindLocked(log_id);
  if (run == nullptr) return std::nullopt;
  return *run;
}

std::vector<RunEntry> AdminState::Runs(std::size_t limit) const {
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(limit, runs_.size());
  return std::vector<RunEntry>(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::string> AdminState::ExecutorOfJob(int64_t job_id) const {
  std::lock_guard lock(mu_);
  for (const RunEntry& run : runs_) {
    if (run.job_id == job_id && run.state == RunState::kRunning) return run.executor;
  }
  return std::nullopt;
}

}  // namespace orvane::dev
