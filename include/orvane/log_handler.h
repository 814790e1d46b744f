// orvane/log_handler.h: the log-query function an application may install.
//
// The admin asks for a run's log on "/log". The runtime keeps no logs: it
// calls the installed LogHandler and sends its answer exactly as returned
// ("null" when it returns none). Without one, the runtime answers with a fixed
// default text.
//
//   exec->LogHandler([](const orvane::LogReq& req) -> std::optional<orvane::LogRes> {
//     orvane::LogRes res;
//     res.Code = 200;
//     res.Content = {req.FromLineNum, req.FromLineNum, ReadLogLine(req.LogID, req.FromLineNum), true};
//     return res;
//   });
//
// A LogHandler is called on the server's connection threads, possibly for
// several queries at once: it must be thread-safe. The reply must be written
// within 3 seconds of the request's arrival, so a slow handler leaves the
// admin without an answer.
#ifndef ORVANE_LOG_HANDLER_H_
#define ORVANE_LOG_HANDLER_H_

#include <functional>
#include <optional>

#include "orvane/dto.h"

namespace orvane {

// An empty optional is "no answer", sent as the body null.
using LogHandler = std::function<std::optional<LogRes>(const LogReq& req)>;

}  // namespace orvane

#endif  // ORVANE_LOG_HANDLER_H_
