// The executor's reports: a run's outcome handed to the admin client, the
// lines each attempt earns, the flush at stop and the reports taken over
// from stopped executors. callback runs on a run's worker, callbackDone and
// reportLog on the admin client's sender thread, flushReports on Run's
// thread, resendKept at Init.
#include <string>
#include <vector>

#include "executor/executor.h"
#include "logs/run_log.h"
#include "base/decimal.h"
#include "wire/replies.h"

namespace orvane::internal {

void executor::callback(const std::shared_ptr<Task>& task, int64_t code, const std::string& msg,
                        AdminClient::ReportSlot& slot) {
  // The report goes out on the admin client's sender thread, so the run's
  // worker is free at once; the run leaves the run list when the report's
  // first attempt has its outcome. One that never reached the admin is
  // tried again meanwhile (AdminClient::PostReport), without blocking the job.
  const std::string key = Int64ToStr(task->Id);
  std::string log_id;
  try {
    log_id = Int64ToStr(task->Param->LogID);
    const bool queued = client_->PostReport(
        "/api/callback", returnCall(*task->Param, code, msg), log_id,
        [self = shared_from_this(), task](const ReportAttempt& a) { self->callbackDone(task, a); },
        &slot);
    if (queued) return;
    // Only without a slot (never for a run "/run" accepted).
    log->Error("%s", {"callback refused : logId " + log_id + ": the report queue is full"});
  } catch (...) {
    // Out of memory before the report could start.
    std::string why = CurrentExceptionText();
    log->Error("%s", {"callback err : logId " + log_id + ": " + why});
  }
  // Not reported: the run must still leave the run list, or its job stays
  // blocked until a kill.
  runList->DelIf(key, task.get());
  EndRunLog(task->runLog.get());
}

void executor::callbackDone(const std::shared_ptr<Task>& task, const ReportAttempt& a) {
  // Freed before anything is logged: a logger that throws must not keep the
  // job blocked. Only this run's own entry: after a COVER_EARLY replacement,
  // or a kill and a new start, the entry belongs to a later run that must
  // stay killable and must keep blocking the job.
  if (a.first) {
    try {
      runList->DelIf(Int64ToStr(task->Id), task.get());
    } catch (...) {
      // Out of memory for the key: the kill or the next run replaces it.
    }
    EndRunLog(task->runLog.get());  // reported: "/log" may now tell the admin the log is complete
  }
  try {
    reportLog(Int64ToStr(task->Param->LogID), a);
  } catch (...) {
    // Out of memory for the line: the report's outcome stands.
  }
}

void executor::reportLog(const std::string& log_id, const ReportAttempt& a) {
  const PostResult& r = a.result;
  if (!r.answered()) {
    // One line for the first failure, one for the give-up; the attempts in
    // between are counted (AdminClient::Stats), not logged.
    if (a.first) log->Error("%s", {"callback err : " + r.text});
    if (a.kept) {
      log->Error("%s", {"callback kept : logId " + log_id +
                            ": not delivered within the retry bound, kept in the outbox and "
                            "tried every 5 minutes and at the next start: " + r.text});
    }
    if (a.given_up && !a.first) {
      log->Error("%s", {"callback given up : logId " + log_id + ": " + r.text});
    }
    return;
  }
  if (r.kind == PostResult::Kind::kBadAnswer) {
    log->Error("%s", {"callback ReadAll err : " + r.text});
  }
  log->Info("%s", {"任务回调成功:" + r.body});
}

void executor::flushReports(bool admin_reachable) {
  try {
    FlushResult left = client_->Flush(std::chrono::steady_clock::now() + opts.StopFlush,
                                      admin_reachable, [this] { return stop_.CutShort(); });
    const std::string box = client_->OutboxPath();
    client_->CloseOutbox();
    const size_t undelivered = left.left.size() + left.in_flight;
    if (undelivered == 0) return;
    std::string text = "callback undelivered at stop: " + std::to_string(undelivered) + " reports";
    if (!box.empty()) {
      text += ", " + std::to_string(left.kept) + " kept in " + box;
    } else {
      // Nothing on disk: the line names them, so that they can be found.
      constexpr size_t kNamed = 1000;
      std::vector<std::string> keys;
      for (const PendingReport& p : left.left) keys.push_back(p.key);
      keys.insert(keys.end(), left.in_flight_keys.begin(), left.in_flight_keys.end());
      text += ": logId";
      for (size_t i = 0; i < keys.size() && i < kNamed; ++i) text += " " + keys[i];
      if (keys.size() > kNamed) text += " and " + std::to_string(keys.size() - kNamed) + " more";
    }
    log->Error("%s", {text});
  } catch (...) {
    log->Error("%s", {"callback flush err : " + CurrentExceptionText()});
  }
}

void executor::resendKept() {
  try {
    const size_t queued = client_->ResendKept([self = shared_from_this()](const std::string& key) {
      return [self, key](const ReportAttempt& a) { self->reportLog(key, a); };
    });
    if (queued > 0) {
      log->Info("%s", {"callback resend: " + std::to_string(queued) +
                           " reports kept by stopped executors"});
    }
  } catch (...) {
    log->Error("%s", {"callback outbox err : " + CurrentExceptionText()});
  }
}

}  // namespace orvane::internal
