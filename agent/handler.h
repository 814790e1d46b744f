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

// Why the run's parameters cannot reach the handler's program whole (a NUL
// byte, in env or arg mode), or "" when they can.
std::string RefuseParams(const HandlerConfig& handler, const RunReq& req);

// The one place where a handler's settings and a run's request become a
// command. The parameters go by the handler's `params`: "env", in the
// environment entry ORVANE_EXECUTOR_PARAMS only; "arg", there and as the
// last argument, after "--" unless the handler's args_end_marker is off;
// "stdin", on standard input only (the entry is left out).
// REQUIRES: RefuseParams(handler, req) is "".
Invocation Prepare(const HandlerConfig& handler, const RunReq& req);

// The task function of `handler`: CommandTask's, with the command and its
// options made for each run by Prepare. Code 200 "exit status 0" when the
// program exits with 0, code 500 with RefuseParams' reason when the
// parameters cannot be passed, else code 500 with how it ended ("timed out, killed
// by signal 15 (SIGTERM)" when the handler's timeout ended it).
TaskFunc MakeHandler(HandlerConfig handler);

}  // namespace orvane::agent

#endif  // ORVANE_AGENT_HANDLER_H_
