#include "handler.h"

namespace orvane::agent {

Invocation Prepare(const HandlerConfig& handler, const RunReq& req) {
  Invocation inv;
  inv.argv = handler.command;
  if (handler.params == ParamsVia::kArg) inv.argv.push_back(req.ExecutorParams);
  if (handler.params == ParamsVia::kStdin) inv.options.input = req.ExecutorParams;
  for (const auto& [name, value] : handler.env) inv.options.env.push_back(name + "=" + value);
  inv.options.dir = handler.working_dir;
  if (handler.timeout) inv.options.timeout = *handler.timeout;
  if (handler.grace) inv.options.grace = *handler.grace;
  return inv;
}

TaskFunc MakeHandler(HandlerConfig handler) {
  return [handler = std::move(handler)](const Context& cxt, const RunReq& req) {
    Invocation inv = Prepare(handler, req);
    // CommandTask adds the run's ORVANE_* entries and turns the status into
    // the result; made per run, since argv and input depend on the request.
    return CommandTask(std::move(inv.argv), std::move(inv.options))(cxt, req);
  };
}

}  // namespace orvane::agent
