/*
 * Builds one log answer out of several executor replies. Each pass posts a query, then checks that
 * it was answered, that the body decodes and that its code is 200, before joining the text and
 * moving the range on. A failed check returns at once with the failing code over what was gathered
 * so far.
 */
#include "dev/log_pager.h"

#include <cstdint>
#include <string>

#include "wire/dto.h"

namespace orvane::dev {

LogRes FetchLog(const internal::AdminClient& executor, int64_t log_id, int64_t log_date_time,
                int64_t from, int max_pages, std::size_t max_bytes) {
  LogRes out;
  out.Code = 200;
  out.Content.FromLineNum = from;
  out.Content.ToLineNum = from - 1;
  int64_t next = from;
  for (int page = 0; page < max_pages; ++page) {
    LogReq req;
    req.LogDateTim = log_date_time;
    req.LogID = log_id;
    req.FromLineNum = next;
    internal::PostResult reply = executor.Post("/log", internal::Encode(req));
    if (reply.kind != internal::PostResult::Kind::kAnswered) {
      out.Code = 500;
      out.Msg = reply.text;
      return out;
    }
    LogRes res;
    internal::DecodeResult decoded = internal::Decode(reply.body, res);
    if (!decoded.ok() || decoded.null) {
      out.Code = 500;
      out.Msg = "not a log answer: " + (decoded.null ? std::string("null") : decoded.error);
      return out;
    }
    if (res.Code != 200) {
      out.Code = res.Code;
      out.Msg = res.Msg;
      return out;
    }
    // Taken before the check for nothing new, so a last page without lines can still mark the log
    // as complete.
    out.Content.IsEnd = res.Content.IsEnd;
    if (res.Content.ToLineNum < next) break;  // nothing new
    std::string& text = out.Content.LogContent;
    if (!text.empty() && text.back() != '\n' && !res.Content.LogContent.empty()) text += '\n';
    text += res.Content.LogContent;
    out.Content.ToLineNum = res.Content.ToLineNum;
    // At INT64_MAX the ToLineNum + 1 below would overflow.
    if (res.Content.IsEnd || res.Content.ToLineNum == INT64_MAX) break;
    if (text.size() >= max_bytes) break;  // the caller asks on from ToLineNum + 1
    next = res.Content.ToLineNum + 1;
  }
  return out;
}

}  // namespace orvane::dev
