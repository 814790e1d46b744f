/*
 * Builds log replies in memory from the query's start line, fixed values and any error text,
 * without opening a log.
 */
#include "logs/log_handler.h"

#include "wire/dto.h"

namespace orvane::internal {

LogRes defaultLogHandler(const LogReq& req) {
  LogRes res;
  res.Code = 200;
  res.Content.FromLineNum = req.FromLineNum;
  res.Content.ToLineNum = 2;
  res.Content.LogContent = "这是日志默认返回，说明没有设置LogHandler";
  res.Content.IsEnd = true;
  return res;
}

// Encodes the reply itself, so the caller gets finished text, where defaultLogHandler returns a
// LogRes still to be encoded.
std::string reqErrLogHandler(const LogReq& req, std::string_view err) {
  LogRes res;
  res.Code = 500;
  res.Msg = std::string(err);
  res.Content.FromLineNum = req.FromLineNum;
  res.Content.ToLineNum = 0;
  res.Content.LogContent = std::string(err);
  res.Content.IsEnd = true;
  return Encode(res);
}

}  // namespace orvane::internal
