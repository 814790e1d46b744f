// Task: a registered task function, or one run of it (the run record).
//
// A registered entry (the registry list's) carries `fn` only. A run record is
// filled by the run handler before it enters the run list and never changed
// afterwards, so the run list, the kill handler and the run's worker read it
// without further locking. It lives as long as any of them holds it.
#ifndef ORVANE_SRC_RUNS_TASK_H_
#define ORVANE_SRC_RUNS_TASK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvane/dto.h"
#include "orvane/log.h"
#include "orvane/task.h"

namespace orvane::internal {

struct HandlerMetrics;  // metrics.h
class RunLog;           // run_log.h

struct Task {
  int64_t Id = 0;                       // the request's JobID
  std::string Name;                     // the request's ExecutorHandler
  Context Ext;                          // the run context
  std::shared_ptr<const RunReq> Param;  // the run request
  TaskFunc fn;                          // the task function
  std::function<void()> Cancel;         // cancels Ext
  int64_t StartTime = 0;                // kept for applications; the runtime leaves it 0
  int64_t EndTime = 0;                  // as StartTime
  std::shared_ptr<Logger> log;          // the executor's logger
  // The handler's counters (shared by its registered entry and its runs);
  // null unless metrics are on.
  std::shared_ptr<HandlerMetrics> metrics;
  // The run's log under LogDir, null without one. Written by the run's
  // worker before the task function starts, constant after.
  std::shared_ptr<RunLog> runLog;

  // "任务ID[<id>]任务名称[<name>]参数：<params>".
  std::string Info() const;

  // Runs fn on the calling thread (the run's worker) and reports through
  // `callback`: code 200 and the result text when it returns; code 500 and
  // the text of a TaskError it throws (then cancels the run context); code 500 and
  // "task panic:" + the fault's text when it (or the success report) throws,
  // after an Info line "<Info()> panic: <text>" and a stack trace on standard
  // error and the line "panic: <text>" in the run log, then cancels the run
  // context. Never throws.
  void Run(const std::function<void(int64_t code, const std::string& msg)>& callback) const;
};

// The run log that `cxt` (and every copy of it) writes its Log lines to, or
// null. AttachRunLog REQUIRES: `cxt` came from Context::WithCancel, and no
// other thread uses it yet.
std::shared_ptr<RunLog> RunLogOf(const Context& cxt);
void AttachRunLog(const Context& cxt, std::shared_ptr<RunLog> log);

// The text of the exception in flight: what() for a standard exception, the
// text itself for a thrown std::string or C string, a fixed text otherwise.
// REQUIRES: called inside a catch block.
std::string CurrentExceptionText();

}  // namespace orvane::internal

#endif  // ORVANE_SRC_RUNS_TASK_H_
