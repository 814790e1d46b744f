// The JSON of the development admin's own API ("/dev/api/..."), shared by
// the server side and the command line.
//
// Requests are one JSON object (or an empty body); every field is optional
// and read into ApiArgs. Replies are objects with "code" (200 or 500) and
// "msg", plus the fields of each call (see docs/dev-admin.md, "Its JSON API").
//
// Stateless: every function may be called from any thread.
#ifndef ORVANE_DEV_API_H_
#define ORVANE_DEV_API_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev/admin_state.h"

namespace orvane::dev {

// The fields of any API request, under these keys.
struct ApiArgs {
  std::string executor{};    // "executor": a registry key or a base URL
  std::string handler{};     // "handler"
  std::string params{};      // "params"
  std::string strategy{};    // "strategy"
  int64_t job_id = 0;      // "jobId"
  int64_t timeout = 0;     // "timeout" (seconds)
  int64_t log_id = 0;      // "logId"
  int64_t from_line = 0;   // "fromLineNum"
  int64_t limit = 0;       // "limit"
  std::string route{};       // "route": first, round-robin, random, failover
  bool broadcast = false;    // "broadcast": one run on every executor of the key
};

// Reads `body` into *args. Unknown keys are skipped. Returns an error text,
// empty on success; an empty body is an empty request.
std::string DecodeArgs(std::string_view body, ApiArgs* args);
std::string EncodeArgs(const ApiArgs& args);

// {"code":500,"msg":<msg>}
std::string ApiError(std::string_view msg);
// One run as a JSON object.
void AppendRun(std::string& out, const RunEntry& run);
// One executor as a JSON object; its age is taken at `now`.
void AppendExecutor(std::string& out, const ExecutorEntry& e, Clock::time_point now);

// A small JSON tree, for reading the API's replies (the command line and
// the tests). Numbers keep their token text.
struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = kNull;
  bool boolean = false;
  std::string text{};  // a string's value, or a number's token
  std::vector<std::pair<std::string, JsonValue>> members;
  std::vector<JsonValue> items;

  // The member under `key`, or a null value.
  const JsonValue& operator[](std::string_view key) const;
  // A number as an integer (0 for anything else), a string, a boolean.
  int64_t Int() const;
  const std::string& Str() const { return text; }
  bool Bool() const { return boolean; }
};

// Parses `text`; returns the syntax error text, empty on success.
std::string ParseJson(std::string_view text, JsonValue* out);

}  // namespace orvane::dev

#endif  // ORVANE_DEV_API_H_
