// The two answers of "/log" that the runtime builds itself. Pure functions,
// safe from any thread.
#ifndef ORVANE_SRC_LOGS_LOG_HANDLER_H_
#define ORVANE_SRC_LOGS_LOG_HANDLER_H_

#include <string>
#include <string_view>

#include "orvane/dto.h"
#include "orvane/log_handler.h"

namespace orvane::internal {

// The answer when no log handler is installed: code 200, the query's
// FromLineNum, ToLineNum 2, a fixed text saying no LogHandler is set, IsEnd.
LogRes defaultLogHandler(const LogReq& req);

// The body of the answer to a query that could not be read: code 500, `err`
// in both "msg" and "logContent", the query's FromLineNum as far as it was
// read, ToLineNum 0, IsEnd true.
std::string reqErrLogHandler(const LogReq& req, std::string_view err);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_LOG_HANDLER_H_
