// Internal wire records and the JSON encoding and decoding of all ten records.
//
// Encode* never fails and writes compact JSON: all fields in declared order,
// "<", ">", "&", U+2028, U+2029 and control characters escaped as \u00xx,
// other non-ASCII raw, invalid UTF-8 bytes as \ufffd.
//
// Decode reads one JSON value into a record that the caller made fresh (all
// fields zero). See DecodeResult for the outcomes. All functions are pure and
// safe to call from any thread.
#ifndef ORVANE_SRC_DTO_H_
#define ORVANE_SRC_DTO_H_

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

using call = std::vector<std::shared_ptr<callElement>>;

struct res {
  int64_t Code = 0;  // "code"
  std::string Msg;   // "msg": any value, as in ExecuteResult
};

// The outcome of reading a body.
//  - ok():        no error; `null` tells that the body was the literal null
//                 (no record: the output was left as it was).
//  - kSyntax:     the body is not exactly one well-formed JSON value (an
//                 empty body included); the output is left all zero.
//  - kKind:       a value of the wrong JSON kind or out of range, or a whole
//                 body of the wrong kind; the other members stay filled.
// `error` is a short text saying what and where, e.g. "unexpected end of
// input", "invalid character 'x' at offset 12",
// "jobId: expected an integer, found a string".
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

#endif  // ORVANE_SRC_DTO_H_
