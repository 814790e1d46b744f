// AdminState: what the development admin remembers, in memory only.
//
//  - The executors that registered: one entry per (registry key, address),
//    renewed by each registration, gone after a removal or after
//    kExecutorTtl without a registration, at most kMaxExecutors of them.
//  - The runs it started, newest first, at most kMaxRuns of them: starting
//    one more forgets the oldest. Each gets a log id of its own, one more
//    than the last; the first is the wall clock in milliseconds at start.
//    An executor with a LogDir keeps a run's lines under its log id, so ids
//    must not repeat when the admin restarts: taking the first from the
//    clock needs no file to keep, lose or share, and repeats only if the
//    previous life started more runs than milliseconds passed between the
//    two starts (more than one run per millisecond on average), or the
//    clock was set back by more than that.
//
// Thread-safe: every method may be called from any thread (the server's
// lanes, the threads that talk to executors). Times are passed in, so the
// expiry can be tested without waiting.
#ifndef ORVANE_DEV_ADMIN_STATE_H_
#define ORVANE_DEV_ADMIN_STATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::dev {

using Clock = std::chrono::steady_clock;

// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

struct ExecutorEntry {
  std::string key{};          // "registryKey"
  std::string address{};      // "registryValue" as registered, e.g. "http://:9998"
  Clock::time_point last;   // the last registration
  int64_t last_millis = 0;  // the same, as wall time
};

enum class RunState {
  kRunning,  // the executor accepted it; no report yet
  kDone,     // reported (code 200: success, anything else: failure)
  kRefused,  // the executor refused it or could not be reached
};

// "running", "done", "refused".
const char* RunStateName(RunState state);

struct RunEntry {
  int64_t log_id = 0;
  int64_t job_id = 0;
  std::string handler{};
  std::string params{};
  std::string strategy{};
  int64_t timeout = 0;    // seconds, as sent
  std::string executor{};   // the base URL the run was sent to
  int64_t start_millis = 0;  // also the run's "logDateTime"
  RunState state = RunState::kRunning;
  int64_t code = 0;       // the reported (or refusing) code
  std::string msg{};
  int64_t end_millis = 0;
  bool kill_requested = false;
  // A broadcast run: its index among `broadcast_total` runs started at once,
  // and the log id of the first of them (0, 1 and 0 for a single run).
  int64_t broadcast_index = 0;
  int64_t broadcast_total = 1;
  int64_t broadcast_of = 0;
};

class AdminState {
 public:
  // `first_log_id`: the log id of the first run (a test sets it).
  explicit AdminState(int64_t first_log_id = NowMillis()) : next_log_id_(first_log_id) {}

  static constexpr std::size_t kMaxRuns = 1000;
  static constexpr std::chrono::seconds kExecutorTtl{90};
  // Executors remembered at most: a flood of registrations under made-up
  // keys or addresses must not grow the list (and the page) without end.
  static constexpr std::size_t kMaxExecutors = 1000;

  // Records or renews the executor. When that makes one more than
  // kMaxExecutors, the one registered least recently is forgotten and
  // returned, for the caller to log.
  std::optional<ExecutorEntry> Register(const std::string& key, const std::string& address,
                                        Clock::time_point now);
  // Returns false when no such executor was registered.
  bool Remove(const std::string& key, const std::string& address);
  // The live executors, ordered by key then address; drops expired ones.
  std::vector<ExecutorEntry> Executors(Clock::time_point now);

  // Records a new run in state kRunning with the next log id and
  // start_millis = now; fills in both and returns the record. A `job_id`
  // of 0 takes the log id as the job id.
  RunEntry StartRun(RunEntry run);
  // Marks the first run of a broadcast as such (it got its log id first).
  void SetBroadcastOf(int64_t log_id, int64_t first);
  // The run is being sent to `executor` instead (failover).
  void Retarget(int64_t log_id, const std::string& executor);
  // The executor did not take the run. Ignored once the run has a report.
  void Refuse(int64_t log_id, int64_t code, const std::string& msg);
  // A report arrived. Returns false for a log id not (or no longer) known.
  bool Report(int64_t log_id, int64_t code, const std::string& msg);
  // A report for the run came and could not be read: the run is failed
  // (kDone, code 500) with `reason`, unless it already has a report.
  void ReportUnreadable(int64_t log_id, const std::string& reason);
  // Marks the running runs of `job_id` on `executor` as asked to stop.
  void MarkKill(const std::string& executor, int64_t job_id);

  std::optional<RunEntry> Run(int64_t log_id) const;
  // Newest first, at most `limit`.
  std::vector<RunEntry> Runs(std::size_t limit) const;
  // The executor of the newest running run of `job_id`, if any.
  std::optional<std::string> ExecutorOfJob(int64_t job_id) const;

 private:
  RunEntry* FindLocked(int64_t log_id);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, ExecutorEntry> executors_;
  std::deque<RunEntry> runs_;  // newest first
  int64_t next_log_id_;
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_ADMIN_STATE_H_
