// agent/handler.h: a configured handler as the task function the executor
// runs.
#ifndef ORVANE_AGENT_HANDLER_H_
#define ORVANE_AGENT_HANDLER_H_

#include <string>
#include <vector>

#include "config.h"
#include "orvane/command.h"
#include "orvane/task.h"

namespace orvane::agent {

// What one run of a handler starts.
struct Invocation {
  std::vector<std::string> argv;
  CommandOptions options;
};

// The one place where a handler's settings and a run's request become a
// command. The parameters go by the handler's `params`: as the environment
// entry (always set), as one more argument, or on standard input. Standard
// input and the local timeout are set up by the agent's own exec step
// (`self` is the agent's program, see RunExecStep) in front of the handler's
// program, since a command's standard input is otherwise /dev/null.
Invocation Prepare(const HandlerConfig& handler, const RunReq& req, const std::string& self);

// The task function of `handler`: code 200 "exit status 0" when the program
// exits with 0, else code 500 with how it ended ("timed out after 2h" when
// the local timeout ended it).
TaskFunc MakeHandler(HandlerConfig handler, std::string self);

// `orvane-agent exec-step STDIN TIMEOUT_MS -- PROGRAM ARGS...`, run in the
// command's own process: with STDIN "1" a writer child feeds
// ORVANE_EXECUTOR_PARAMS into a pipe that becomes standard input; with
// TIMEOUT_MS above 0 a real-time timer (kept across exec) ends the program
// with SIGALRM at the bound; then the program replaces this process. Returns
// only on a failure (the exit status to use).
int RunExecStep(int argc, char** argv);

}  // namespace orvane::agent

#endif  // ORVANE_AGENT_HANDLER_H_
