// orvane/command.h: running a program as (part of) a task.
//
// RunCommand starts a program directly, without a shell: the admin's
// parameters can reach it only as arguments or environment entries, never as
// shell text. Its standard output and standard error go, line by line, into
// the run's log (Context::Log); its standard input is /dev/null. It runs in a
// process group of its own; when the run's context becomes done (a kill,
// "COVER_EARLY", the deadline) the whole group gets SIGTERM and, after the
// grace, SIGKILL. When the program itself has exited, whatever it left
// behind in its group gets the same treatment: no child outlives the call.
//
//   exec->RegTask("backup", orvane::CommandTask({"/usr/bin/backup", "--full"}));
//
//   exec->RegTask("report", [](const orvane::Context& cxt, const orvane::RunReq& req) {
//     orvane::CommandStatus st = orvane::RunCommand(cxt, {"make-report", "--day", req.ExecutorParams});
//     if (!st.ok()) throw orvane::TaskError(st.ToString());
//     return std::string("report made");
//   });
//
// Thread-safe: any number of commands may run at once, from any threads.
#ifndef ORVANE_COMMAND_H_
#define ORVANE_COMMAND_H_

#include <chrono>
#include <string>
#include <vector>

#include "orvane/task.h"

namespace orvane {

struct CommandOptions {
  // Entries "NAME=value" added to the executor's environment (replacing an
  // entry of the same name).
  std::vector<std::string> env{};
  // The working directory; empty: the executor's.
  std::string dir{};
  // Between SIGTERM and SIGKILL.
  std::chrono::milliseconds grace{5000};
};

// How a command ended.
struct CommandStatus {
  int exit_code = -1;  // the exit status, when it exited (else -1)
  int signal = 0;      // the signal that ended it, when one did (else 0)
  std::string error;   // why it could not be started, when it was not

  // Exited with status 0.
  bool ok() const { return error.empty() && signal == 0 && exit_code == 0; }
  // "exit status 3", "killed by signal 15 (Terminated)", "start failed: ...".
  std::string ToString() const;
};

// Runs `argv` (argv[0] is the program, looked up in PATH when it holds no
// '/') until it and its output end, logging its output into `cxt`'s run log.
// Output lines longer than 64 KiB are cut into pieces of that size. Blocks
// the calling thread; returns how the program ended. Never throws for a
// failure of the program or of its start (see CommandStatus::error).
CommandStatus RunCommand(const Context& cxt, std::vector<std::string> argv,
                         CommandOptions options = {});

// A task function that runs `argv` with RunCommand and reports code 200 with
// "exit status 0" when it exits with 0, else code 500 with
// CommandStatus::ToString(). The run's job id, log id, parameters and
// broadcast index and total reach the program in the environment entries
// ORVANE_JOB_ID, ORVANE_LOG_ID, ORVANE_EXECUTOR_PARAMS,
// ORVANE_BROADCAST_INDEX and ORVANE_BROADCAST_TOTAL.
TaskFunc CommandTask(std::vector<std::string> argv, CommandOptions options = {});

}  // namespace orvane

#endif  // ORVANE_COMMAND_H_
