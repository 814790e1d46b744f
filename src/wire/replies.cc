/*
 * Each builder fills a reply record in memory and returns the text Encode makes of it; sending
 * that text is left to the caller.
 */
#include "wire/replies.h"

#include <memory>
#include <string>
#include <string_view>

namespace orvane::internal {

std::string returnCall(const RunReq& req, int64_t code, std::string_view msg) {
  auto result = std::make_shared<ExecuteResult>();
  result->Code = code;
  // Copies the text, so the caller's view need only last for this call.
  result->Msg = std::string(msg);
  auto element = std::make_shared<callElement>();
  element->LogID = req.LogID;
  element->LogDateTim = req.LogDateTime;
  element->ExecuteResult = std::move(result);
  return Encode(call{std::move(element)});
}

std::string returnKill(const killReq& /*req*/, int64_t code) {
  res r;
  r.Code = code;
  if (code != 200) r.Msg = "Task kill err";
  return Encode(r);
}

std::string returnGeneral() {
  res r;
  r.Code = 200;
  return Encode(r);
}

}  // namespace orvane::internal
