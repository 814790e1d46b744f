// Reply builders (returnCall, returnKill, returnGeneral) and small text
// helpers (Int64ToStr, ByteList). Pure functions: they keep no state and may
// be called from any thread at once.
//
//   w.Write(returnGeneral());                      // {"code":200,"msg":""}
//   w.Write(returnCall(req, 500, "params err"));   // [{"logId":...}]
//   std::cout << "req =  " << ByteList(body) << '\n';  // req =  [123 125]
#ifndef ORVANE_SRC_UTIL_H_
#define ORVANE_SRC_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "dto.h"

namespace orvane::internal {

// The header that carries the access token, both on the admin's requests to
// us and on ours to the admin. Its name matches in any case.
inline constexpr char kAccessTokenHeader[] = "ORVANE-ACCESS-TOKEN";

// A `call` body of one element: the request's LogID and LogDateTime, then
// {"code":code,"msg":msg}.
std::string returnCall(const RunReq& req, int64_t code, std::string_view msg);
// A `res` body: msg "" for code 200, "Task kill err" for any other code.
// `req` is not read.
std::string returnKill(const killReq& req, int64_t code);
// {"code":200,"msg":""}: 21 bytes.
std::string returnGeneral();

// Decimal text: "-" for negatives, no "+", no leading zeros, "0" for zero.
std::string Int64ToStr(int64_t v);

// "[" + each byte in decimal separated by single spaces + "]".
std::string ByteList(std::string_view bytes);

// Writes `prefix`, ByteList(bytes) and a newline to standard output as one
// line (see console.h): a short line in one write, a long one in pieces
// while no other line starts, so a large body costs a small buffer, not a
// text four times its size. Thread-safe.
void PrintByteListLine(std::string_view prefix, std::string_view bytes);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_UTIL_H_
