// orvane/dto.h: the wire records that an application sees.
//
// The admin sends a RunReq to "/run" and a LogReq to "/log"; a log handler
// answers with a LogRes. Every field is always written, in the declared order,
// under the JSON key named beside it. Reading matches keys exactly first, then
// without regard to ASCII letter case; a later duplicate key wins.
//
// Records are plain values: safe to copy, and safe to read from many threads
// once no thread writes them.
//
//   orvane::LogRes res;
//   res.Code = 200;
//   res.Content.FromLineNum = req.FromLineNum;
//   res.Content.LogContent = "line 1\nline 2";
//   res.Content.IsEnd = true;
#ifndef ORVANE_DTO_H_
#define ORVANE_DTO_H_

#include <cstdint>
#include <string>

namespace orvane {

// The run request, read from the body of "/run" and handed to the task function.
struct RunReq {
  int64_t JobID = 0;                  // "jobId"
  std::string ExecutorHandler;        // "executorHandler": the registered handler name
  std::string ExecutorParams;         // "executorParams"
  std::string ExecutorBlockStrategy;  // "executorBlockStrategy": only "COVER_EARLY" acts
  int64_t ExecutorTimeout = 0;        // "executorTimeout": seconds; 0 or less is no limit
  int64_t LogID = 0;                  // "logId"
  int64_t LogDateTime = 0;            // "logDateTime": sent back as "logDateTim"
  std::string GlueType;               // "glueType"
  std::string GlueSource;             // "glueSource"
  int64_t GlueUpdatetime = 0;         // "glueUpdatetime"
  int64_t BroadcastIndex = 0;         // "broadcastIndex"
  int64_t BroadcastTotal = 0;         // "broadcastTotal"
};

// The log query, read from the body of "/log". Note the key "logDateTim".
struct LogReq {
  int64_t LogDateTim = 0;   // "logDateTim"
  int64_t LogID = 0;        // "logId"
  int64_t FromLineNum = 0;  // "fromLineNum"
};

// The content part of a log answer.
struct LogResContent {
  int64_t FromLineNum = 0;  // "fromLineNum"
  int64_t ToLineNum = 0;    // "toLineNum"
  std::string LogContent;   // "logContent"
  bool IsEnd = false;       // "isEnd"
};

// The log answer, written as the reply of "/log".
struct LogRes {
  int64_t Code = 0;       // "code"
  std::string Msg;        // "msg": always written, "" included
  LogResContent Content;  // "content"
};

// Printed forms used by the formatter (see orvane/log.h): "&{v1 v2 ...}" for
// "%v", "&{Name:v1 Name:v2 ...}" when `plus` ("%+v"). A nested record prints
// as "{...}". Text prints without quotes.
void FormatValue(std::string& out, const RunReq& v, bool plus);
void FormatValue(std::string& out, const LogReq& v, bool plus);
void FormatValue(std::string& out, const LogResContent& v, bool plus);
void FormatValue(std::string& out, const LogRes& v, bool plus);

}  // namespace orvane

#endif  // ORVANE_DTO_H_
