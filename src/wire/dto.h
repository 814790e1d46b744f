// Internal wire records and the JSON encoding and decoding of all ten records.
//
// Encode never fails and writes compact JSON: every field in declared order;
// '"' and '\\' escaped with a backslash, LF/CR/TAB as \n \r \t, other control
// characters and "<", ">", "&" as \u00xx, U+2028 and U+2029 as \u2028 and
// \u2029; other non-ASCII raw; each byte that is not valid UTF-8 as \ufffd.
//
// Decode reads one JSON body into a record. Keys match exactly first, then
// without regard to ASCII letter case; unknown members are skipped; a later
// duplicate key wins (a repeated nested object is merged into the first).
// See DecodeResult for the outcomes.
//
// All functions keep no state and may be called from any thread at once.
//
//   RunReq req;
//   DecodeResult r = Decode(body, req);
//   if (!r.ok()) reply(returnCall(req, 500, "params err"));  // util.h
#ifndef ORVANE_SRC_WIRE_DTO_H_
#define ORVANE_SRC_WIRE_DTO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/dto.h"

namespace orvane::internal {

struct killReq {
  int64_t JobID = 0;  // "jobId"
};

struct Registry {
  std::string RegistryGroup;  // "registryGroup"
  std::string RegistryKey;    // "registryKey"
  std::string RegistryValue;  // "registryValue"
};

// "msg" is an any-value field. The executor only ever writes text into it;
// when read, a JSON string is stored decoded and any other value is stored as
// its JSON text (nothing reads it).
struct ExecuteResult {
  int64_t Code = 0;  // "code"
  std::string Msg;   // "msg"
};

struct callElement {
  int64_t LogID = 0;       // "logId"
  int64_t LogDateTim = 0;  // "logDateTim"
  // "executeResult"; null when absent. The type is qualified because the
  // field bears the same name as its type.
  std::shared_ptr<internal::ExecuteResult> ExecuteResult;
};

// Read from a JSON array: an object element becomes a new callElement, a null
// element an absent one (nullptr); an element of another kind is an error of
// kind and is kept as an absent one, so that the others keep their places.
using call = std::vector<std::shared_ptr<callElement>>;

struct res {
  int64_t Code = 0;  // "code"
  std::string Msg;   // "msg": any value, as in ExecuteResult
};

// The outcome of reading a body.
//  - ok():    no error. `null` tells that the body was the literal null: no
//             record, and the output is left as it was.
//  - kSyntax: the body is not exactly one well-formed JSON value (an empty
//             body included; nesting deeper than 10,000 levels too). The
//             output is left as it was: all zero for a fresh record.
//  - kKind:   either a member of the wrong JSON kind, a number with a
//             fraction or an exponent, or an integer outside 64 bits: that
//             field keeps its value, the other members are read, and the
//             first such error is reported; or a whole body of the wrong
//             kind (an array where a record is expected, an object where a
//             `call` is), and then the output is left as it was.
// Whenever the output is written, it is replaced by a record read from
// fresh: fields absent from the body are zero.
// `error` is a short text saying what and where, e.g. "unexpected end of
// input", "invalid character 'x' at offset 12" (a byte offset),
// "jobId: expected an integer, found a string",
// "content.isEnd: expected a boolean, found a string",
// "[0]: expected an object, found a number", "expected an object, found an
// array". Bytes that are not printable ASCII appear escaped ('\x01').
struct DecodeResult {
  enum Kind { kOk, kSyntax, kKind };
  Kind kind = kOk;
  bool null = false;
  std::string error;
  bool ok() const { return kind == kOk; }
};

std::string Encode(const RunReq& v);
std::string Encode(const killReq& v);
std::string Encode(const LogReq& v);
std::string Encode(const LogRes& v);
std::string Encode(const LogResContent& v);
std::string Encode(const Registry& v);
std::string Encode(const callElement& v);
std::string Encode(const call& v);
std::string Encode(const ExecuteResult& v);
std::string Encode(const res& v);
// An absent record: the four bytes null.
inline std::string EncodeNull() { return "null"; }

DecodeResult Decode(std::string_view body, RunReq& out);
DecodeResult Decode(std::string_view body, killReq& out);
DecodeResult Decode(std::string_view body, LogReq& out);
DecodeResult Decode(std::string_view body, LogRes& out);
DecodeResult Decode(std::string_view body, LogResContent& out);
DecodeResult Decode(std::string_view body, Registry& out);
DecodeResult Decode(std::string_view body, callElement& out);
DecodeResult Decode(std::string_view body, call& out);
DecodeResult Decode(std::string_view body, ExecuteResult& out);
DecodeResult Decode(std::string_view body, res& out);

// Printed forms of the internal records, as for the public ones.
void FormatValue(std::string& out, const killReq& v, bool plus);
void FormatValue(std::string& out, const Registry& v, bool plus);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_WIRE_DTO_H_
