// orvane/file_log_handler.h: the log handler that serves the run logs the
// runtime writes under a log directory.
//
// With the LogDir option set, each accepted run writes its lines to
// <dir>/<yyyy-MM-dd>/<logId>.log (the local date of the request's
// "logDateTime", or of the run's acceptance when that is 0), and an executor
// without a LogHandler of its own answers "/log" with FileLogHandler(dir).
// An application that wants to add to the answers wraps it:
//
//   auto files = orvane::FileLogHandler("/var/log/my-executor");
//   exec->LogHandler([files](const orvane::LogReq& req) -> std::optional<orvane::LogRes> {
//     CountLogQuery(req.LogID);
//     return files(req);
//   });
//
// The answer: lines are numbered from 1; "content" holds the lines from the
// query's fromLineNum on (1 when it is below 1), at most 1,000 lines and at
// most 1 MiB, joined with "\n" (a single line longer than that is given cut
// to it); "toLineNum" is the number of the last line given, or of the log's
// last line when none is; "isEnd" is true once the run has been reported and
// the log's last line is given. A log that does not exist is answered with
// code 500 and a short message. A line still being written is not given.
//
// Thread-safe. Reading never blocks a run that is writing its log.
#ifndef ORVANE_FILE_LOG_HANDLER_H_
#define ORVANE_FILE_LOG_HANDLER_H_

#include <string>

#include "orvane/log_handler.h"

namespace orvane {

// A LogHandler that reads the run logs under `dir` (the LogDir option's
// value). It always answers (never "null").
LogHandler FileLogHandler(std::string dir);

}  // namespace orvane

#endif  // ORVANE_FILE_LOG_HANDLER_H_
