#include "handler.h"

#include <string_view>

namespace orvane::agent {

namespace {

constexpr std::string_view kParamsEntry = "ORVANE_EXECUTOR_PARAMS";

const char* ParamsViaName(ParamsVia via) {
  switch (via) {
    case ParamsVia::kEnv: return "env";
    case ParamsVia::kArg: return "arg";
    case ParamsVia::kStdin: return "stdin";
  }
  return "?";
}

}  // namespace

std::string RefuseParams(const HandlerConfig& handler, const RunReq& req) {
  if (handler.params == ParamsVia::kStdin) return "";
  const size_t nul = req.ExecutorParams.find('\0');
  if (nul == std::string::npos) return "";
  // An argument or an environment entry ends at its first NUL: the program
  // would get the parameters cut short, and think that was all of them.
  return "the parameters hold a NUL byte (at " + std::to_string(nul) +
         "), which params = \"" + ParamsViaName(handler.params) +
         "\" cannot pass; params = \"stdin\" can";
}

Invocation Prepare(const HandlerConfig& handler, const RunReq& req) {
  Invocation inv;
  inv.argv = handler.command;
  if (handler.params == ParamsVia::kArg) {
    // Without the marker, parameters such as "--delete" would be taken as
    // the program's own options.
    if (handler.args_end_marker) inv.argv.push_back("--");
    inv.argv.push_back(req.ExecutorParams);
  }
  if (handler.params == ParamsVia::kStdin) {
    inv.options.input = req.ExecutorParams;
    // Not in the environment as well: the environment and the arguments
    // share one bound (ARG_MAX), and parameters too long for it would keep
    // the program from starting at all.
    inv.options.unset_env.emplace_back(kParamsEntry);
  }
  for (const auto& [name, value] : handler.env) inv.options.env.push_back(name + "=" + value);
  inv.options.dir = handler.working_dir;
  if (handler.timeout) inv.options.timeout = *handler.timeout;
  if (handler.grace) inv.options.grace = *handler.grace;
  return inv;
}

TaskFunc MakeHandler(HandlerConfig handler) {
  return [handler = std::move(handler)](const Context& cxt, const RunReq& req) {
    if (std::string refusal = RefuseParams(handler, req); !refusal.empty()) {
      throw TaskError(refusal);  // code 500 with the reason
    }
    Invocation inv = Prepare(handler, req);
    // CommandTask adds the run's ORVANE_* entries and turns the status into
    // the result; made per run, since argv and input depend on the request.
    return CommandTask(std::move(inv.argv), std::move(inv.options))(cxt, req);
  };
}

}  // namespace orvane::agent
