// The cleaning of old run logs: the date folders (yyyy-MM-dd) under the log
// directory that are more than a number of days old are removed, never the
// folder of today. Anything else in the directory is left alone. Each
// folder is opened relative to the directory's descriptor and nothing is
// followed through a link: a link named like a date folder stays, and a
// link inside an old folder goes as a name, what it points at untouched.
//
// Thread-safe: the functions keep no state.
#ifndef ORVANE_SRC_LOGS_LOG_RETENTION_H_
#define ORVANE_SRC_LOGS_LOG_RETENTION_H_

#include <ctime>
#include <memory>
#include <string>

#include "orvane/log.h"

namespace orvane::internal {

// Removes each folder <dir>/<yyyy-MM-dd> whose date is more than `days` days
// before the local date of `now`. `days` 0 or less keeps everything. Returns
// how many folders were removed; a folder that cannot be removed is an Error
// line through `log` (may be null). Never throws.
int SweepRunLogs(const std::string& dir, int days, std::time_t now,
                 const std::shared_ptr<Logger>& log);

// Starts a detached thread that sweeps at once and then every day. Does
// nothing when `dir` is empty or `days` is 0 or less.
void StartRunLogRetention(std::string dir, int days, std::shared_ptr<Logger> log);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_LOG_RETENTION_H_
