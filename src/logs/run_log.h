// RunLog: the log file of one run, <dir>/<yyyy-MM-dd>/<logId>.log, and the
// process-wide list of run logs that may still grow.
//
// The folders under the log directory are opened step by step relative to
// the directory's descriptor, never through a link (OpenBeneath), where
// run logs are written and where "/log" reads them: a link planted as a
// date folder leads nowhere.
//
// A RunLog is made by the run handler when the executor has a log directory,
// attached to the run's Context, written by the run's threads (Context::Log,
// RunCommand, the runtime's own lines) and ended once the run's report is
// done. Each Append writes whole lines, each behind a local time prefix, in
// one write under the log's lock, so lines of concurrent writers never mix.
// Readers (the file log handler) open the file on their own and never take
// that lock: reading never blocks a writer.
//
// A file that cannot be made or written costs the run nothing: the first
// failure is one Error line through the executor's logger, later lines are
// dropped quietly.
//
// Thread-safe: every member may be called from any thread.
#ifndef ORVANE_SRC_LOGS_RUN_LOG_H_
#define ORVANE_SRC_LOGS_RUN_LOG_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logs/line_index.h"
#include "orvane/dto.h"
#include "orvane/log.h"

namespace orvane::internal {

// "<dir>/<yyyy-MM-dd>/<logId>.log": the date is the local date of
// `log_date_ms` (milliseconds since the epoch), or of `now` when that is 0 or
// less.
std::string RunLogPath(std::string_view dir, int64_t log_id, int64_t log_date_ms,
                       std::time_t now);

// "<yyyy-MM-dd>/<logId>.log", as RunLogPath has it under the log directory.
std::string RunLogName(int64_t log_id, int64_t log_date_ms, std::time_t now);

// Opens `name` (relative: "<folder>/.../<file>", no "." or ".." step)
// under the directory `dir` without following a link at any step below
// `dir`: each folder is opened with O_NOFOLLOW|O_DIRECTORY relative to the
// one before (made, mode 0700, when `make_dirs` and missing), the file with
// `flags`|O_NOFOLLOW|O_NONBLOCK and refused (EINVAL) unless it is a regular
// file. `dir` itself is opened as given (made with its parents when
// `make_dirs`). Returns the descriptor (blocking unless `flags` asks for
// O_NONBLOCK), or -1 with errno set.
int OpenBeneath(const std::string& dir, std::string_view name, int flags, bool make_dirs);

class RunLog {
 public:
  // Opens (creating it and its folders, mode 0700, when missing) the file
  // `name` under `dir` for appending, as OpenBeneath does, and marks it as
  // still growing. `log` receives the Error line of a failure; may be null.
  RunLog(const std::string& dir, std::string_view name, std::shared_ptr<Logger> log);
  // The same for the file at `path`, its folder taken as `dir`.
  RunLog(std::string path, std::shared_ptr<Logger> log);
  // Ends the log when End was not called.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Appends `text` as one or more lines (split at '\n'; a trailing '\n' adds
  // no empty line), each behind "yyyy-MM-dd HH:MM:SS.mmm ". Never throws.
  void Append(std::string_view text) noexcept;
  // Marks the log as complete: the run has been reported. Lines appended
  // later are still written. Idempotent.
  void End() noexcept;

  const std::string& path() const { return path_; }
  // True when the file is open for writing.
  bool ok() const;

 private:
  // Writes the Error line of the first failure. REQUIRES: mu_ not held.
  void Fail(std::string_view what, int err) noexcept;

  const std::string path_;
  const std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  int fd_ = -1;              // guarded by mu_
  dev_t dev_ = 0;            // guarded by mu_: the file, once opened
  ino_t ino_ = 0;            // guarded by mu_
  bool registered_ = false;  // guarded by mu_: counted as growing
  bool failed_ = false;      // guarded by mu_: the Error line was written
  bool ended_ = false;       // guarded by mu_
  std::shared_ptr<LineIndex> index_;  // guarded by mu_: of the file, shared with its readers
};

// True while a RunLog of this process on the file (device and inode; the
// file at `path`) has not ended: more lines may come. Thread-safe.
bool RunLogGrowing(dev_t dev, ino_t ino);
bool RunLogGrowing(const std::string& path);

// What this process knows of the file (device and inode) for reading it:
// whether it may grow (as RunLogGrowing) and its line index, made when there
// is none. The index is fed by the file's RunLogs while they write and by
// its readers; it is kept for a few files after they stop growing.
struct RunLogFile {
  bool growing = false;
  std::shared_ptr<LineIndex> index;
};
RunLogFile RunLogFileOf(dev_t dev, ino_t ino);
// Drops the indexes of the files that no longer grow, as a restart would.
void ForgetRunLogIndexes();

// The three places where the executor meets run logs. Each does nothing
// when there is no log directory or no run log, and never throws.
//
// With `dir` not empty: opens the log of the run `req` (RunLogPath) and
// writes the start line; the run record keeps it (Task::runLog). Null
// without `dir`, or when out of memory.
std::shared_ptr<RunLog> BeginRunLog(const std::string& dir, const RunReq& req,
                                    const std::shared_ptr<Logger>& log) noexcept;
// Writes the last line of a run: the result code and message.
void RunLogResult(RunLog* run_log, int64_t code, const std::string& msg) noexcept;
// Ends the run's log: its report is done ("/log" may now say isEnd).
void EndRunLog(RunLog* run_log) noexcept;

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_RUN_LOG_H_
