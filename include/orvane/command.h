// orvane/command.h: running a program as (part of) a task.
//
// RunCommand starts a program directly, without a shell: the admin's
// parameters can reach it only as arguments, environment entries or
// standard input, never as shell text. Its standard output and standard
// error go, line by line, into the run's log (Context::Log); its standard
// input is CommandOptions::input (else /dev/null). It runs in a process
// group of its own; when the run's context becomes done (a kill,
// "COVER_EARLY", the deadline) or its own timeout passes, the whole group
// gets SIGTERM and, after the grace, SIGKILL. When the program itself has
// exited, whatever it left behind in its group gets the same treatment, and
// output still held open after that (by a process that left the group, say
// with setsid) is no longer waited for. When the executor stops, every
// command still running is ended the same way before Run returns.
//
// The program's environment is the executor's without the ORVANE_* entries
// (the runtime's and the application's own settings, an access token among
// them), with CommandOptions' changes applied.
//
//   exec->RegTask("backup", orvane::CommandTask({"/usr/bin/backup", "--full"}));
//
//   exec->RegTask("report", [](const orvane::Context& cxt, const orvane::RunReq& req) {
//     orvane::CommandStatus st = orvane::RunCommand(
//         cxt, {"make-report", "--day", req.ExecutorParams}, {.timeout = std::chrono::minutes(10)});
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
  // Entries "NAME=value" set for the program, replacing an entry of the same
  // name (the last of several wins).
  std::vector<std::string> env{};
  // Names of entries the program does not get: from the executor's
  // environment, and from the ones CommandTask sets. An entry of `env` of
  // the same name is still set.
  std::vector<std::string> unset_env{};
  // Start from an empty environment instead of the executor's: the program
  // gets `env` (and CommandTask's entries) only.
  bool clear_env = false;
  // The working directory; empty: the executor's.
  std::string dir{};
  // Written to the program's standard input, which then ends; empty: the
  // standard input is /dev/null.
  std::string input{};
  // A bound of the command's own, on top of the run's: when it passes, the
  // group gets SIGTERM and, after the grace, SIGKILL, and
  // CommandStatus::timed_out is set. 0: none.
  std::chrono::milliseconds timeout{0};
  // Between SIGTERM and SIGKILL; also how long output left open by a
  // process outside the group is read after the program has ended.
  std::chrono::milliseconds grace{5000};
};

// How a command ended.
struct CommandStatus {
  int exit_code = -1;  // the exit status, when it exited (else -1)
  int signal = 0;      // the signal that ended it, when one did (else 0)
  std::string error;   // why it could not be started, when it was not
  // CommandOptions::timeout passed before the program ended.
  bool timed_out = false;
  // The program's end was collected elsewhere in the process (the
  // application ignores SIGCHLD, or another thread waits for any child):
  // how it ended is unknown, and what it left in its group was not
  // signalled, its group id being no longer safe to use.
  bool status_lost = false;

  // Exited with status 0, in time.
  bool ok() const {
    return error.empty() && !status_lost && !timed_out && signal == 0 && exit_code == 0;
  }
  // "exit status 3", "killed by signal 15 (SIGTERM)", "start failed: ...",
  // "timed out, killed by signal 15 (SIGTERM)", "exit status unknown (...)".
  std::string ToString() const;
};

// Runs `argv` (argv[0] is the program, looked up in PATH when it holds no
// '/') until it and its output end, logging its output into `cxt`'s run log.
// Output lines longer than 64 KiB are cut into pieces of that size. Blocks
// the calling thread; returns how the program ended. Never throws for a
// failure of the program or of its start (see CommandStatus::error). An
// argument or environment entry that holds a NUL byte is refused (it would
// reach the program cut short): the program is not started.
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
