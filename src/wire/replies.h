// The executor's reply bodies: returnCall, returnKill, returnGeneral. Pure
// functions: they keep no state and may be called from any thread at once.
//
//   w.Write(returnGeneral());                      // {"code":200,"msg":""}
//   w.Write(returnCall(req, 500, "params err"));   // [{"logId":...}]
#ifndef ORVANE_SRC_WIRE_REPLIES_H_
#define ORVANE_SRC_WIRE_REPLIES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/dto.h"

namespace orvane::internal {

// A `call` body of one element: the request's LogID and LogDateTime, then
// {"code":code,"msg":msg}.
std::string returnCall(const RunReq& req, int64_t code, std::string_view msg);
// A `res` body: msg "" for code 200, "Task kill err" for any other code.
// `req` is not read.
std::string returnKill(const killReq& req, int64_t code);
// {"code":200,"msg":""}: 21 bytes.
std::string returnGeneral();

}  // namespace orvane::internal

#endif  // ORVANE_SRC_WIRE_REPLIES_H_
