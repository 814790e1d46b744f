/*
 * Converts the API's requests and replies between JSON text and structs. DecodeArgs and EncodeArgs
 * are the two directions of a request and must agree on the keys; the Append functions write one
 * object onto a buffer the caller owns; ParseJson checks a reply and then builds a JsonValue tree
 * through the recursive ReadValue. Decoding keeps two failures apart: bad syntax stops the reader,
 * while a value of the wrong type is noted and the reading goes on.
 */
#include "dev/api.h"

#include <algorithm>
#include <optional>
#include <string>

#include "wire/json.h"

namespace orvane::dev {

namespace json = orvane::internal::json;

namespace {

// Returns whether the reader can go on, not whether the field was good: a wrong type sets *error
// and still returns true if the value could be skipped. Only the first such error is kept. The
// string and boolean readers below follow the same rule.
bool ReadIntField(json::Reader& r, std::string_view key, int64_t* out, std::string* error) {
  json::Kind kind;
  if (!r.PeekKind(&kind)) return false;
  if (kind != json::Kind::kNumber) {
    if (error->empty()) *error = std::string(key) + ": expected an integer";
    // The value must be consumed even though it is unwanted, or the next NextMember would start in
    // the middle of this one.
    return r.SkipValue();
  }
  json::IntResult result;
  std::string_view token;
  if (!r.ReadInt64(out, &result, &token)) return false;
  // A number that does not convert is an error of the field, not of the syntax, so the remaining
  // members are still read.
  if (result != json::IntResult::kOk && error->empty()) {
    *error = std::string(key) + ": expected an integer, found " + std::string(token);
  }
  return true;
}

bool ReadStringField(json::Reader& r, std::string_view key, std::string* out, std::string* error) {
  json::Kind kind;
  if (!r.PeekKind(&kind)) return false;
  if (kind != json::Kind::kString) {
    if (error->empty()) *error = std::string(key) + ": expected a string";
    return r.SkipValue();
  }
  return r.ReadString(out);
}

bool ReadBoolField(json::Reader& r, std::string_view key, bool* out, std::string* error) {
  json::Kind kind;
  if (!r.PeekKind(&kind)) return false;
  if (kind != json::Kind::kBool) {
    if (error->empty()) *error = std::string(key) + ": expected true or false";
    return r.SkipValue();
  }
  return r.ReadBool(out);
}

// Reads one value of any kind into *out; nesting is bounded by the reader.
bool ReadValue(json::Reader& r, JsonValue* out) {
  json::Kind kind;
  if (!r.PeekKind(&kind)) return false;
  switch (kind) {
    case json::Kind::kNull:
      out->kind = JsonValue::kNull;
      return r.ReadNull();
    case json::Kind::kBool:
      out->kind = JsonValue::kBool;
      return r.ReadBool(&out->boolean);
    case json::Kind::kNumber: {
      out->kind = JsonValue::kNumber;
      std::string_view token;
      if (!r.ReadNumber(&token)) return false;
      out->text = std::string(token);
      return true;
    }
    case json::Kind::kString:
      out->kind = JsonValue::kString;
      return r.ReadString(&out->text);
    case json::Kind::kObject: {
      out->kind = JsonValue::kObject;
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(&key)) {
        // The key is copied before the recursion moves the reader on. The reference to back()
        // stays good meanwhile, because the nested call grows only the child's own vectors. A
        // repeated key is stored twice, and lookup by key then finds the first.
        out->members.emplace_back(std::string(key), JsonValue{});
        if (!ReadValue(r, &out->members.back().second)) return false;
      }
      // NextMember also returns false on a syntax error, so the end of the loop alone does not
      // prove that the object was closed.
      return !r.failed();
    }
    case json::Kind::kArray:
      out->kind = JsonValue::kArray;
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        out->items.emplace_back();
        if (!ReadValue(r, &out->items.back())) return false;
      }
      return !r.failed();
  }
  return false;
}

}  // namespace

// On an error *args may be partly filled, since fields are stored as they are met; callers should
// look at the returned text before using it.
std::string DecodeArgs(std::string_view body, ApiArgs* args) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "";
  json::Reader r(body);
  json::Kind kind;
  if (!r.PeekKind(&kind)) return r.error();
  if (kind != json::Kind::kObject) return "expected an object";
  std::string error;
  if (r.BeginObject()) {
    std::string_view key;
    while (r.NextMember(&key)) {
      const std::string k(key);  // the view dies at the next call
      bool ok;
      if (k == "executor") ok = ReadStringField(r, k, &args->executor, &error);
      else if (k == "handler") ok = ReadStringField(r, k, &args->handler, &error);
      else if (k == "params") ok = ReadStringField(r, k, &args->params, &error);
      else if (k == "strategy") ok = ReadStringField(r, k, &args->strategy, &error);
      else if (k == "jobId") ok = ReadIntField(r, k, &args->job_id, &error);
      else if (k == "timeout") ok = ReadIntField(r, k, &args->timeout, &error);
      else if (k == "logId") ok = ReadIntField(r, k, &args->log_id, &error);
      else if (k == "fromLineNum") ok = ReadIntField(r, k, &args->from_line, &error);
      else if (k == "limit") ok = ReadIntField(r, k, &args->limit, &error);
      else if (k == "route") ok = ReadStringField(r, k, &args->route, &error);
      else if (k == "broadcast") ok = ReadBoolField(r, k, &args->broadcast, &error);
      else ok = r.SkipValue();
      if (!ok) break;
    }
  }
  // The reader's own error takes precedence; a field error is returned only for a body that could
  // be read to its end.
  if (r.failed() || !r.Finish()) return r.error();
  return error;
}

// Fields at their default are left out, and DecodeArgs leaves an absent field untouched, so a
// fresh ApiArgs gets the same values back. A handler "demo" with limit 5 becomes
// {"handler":"demo","limit":5}. An explicit 0 cannot be told from a field never set.
std::string EncodeArgs(const ApiArgs& a) {
  std::string out = "{";
  auto str = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    // The opening brace makes the size 1, so anything longer already holds a member and needs a
    // comma.
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendString(out, v);
  };
  auto num = [&](const char* key, int64_t v) {
    if (v == 0) return;
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendInt(out, v);
  };
  str("executor", a.executor);
  str("handler", a.handler);
  str("params", a.params);
  str("strategy", a.strategy);
  num("jobId", a.job_id);
  num("timeout", a.timeout);
  num("logId", a.log_id);
  num("fromLineNum", a.from_line);
  num("limit", a.limit);
  str("route", a.route);
  if (a.broadcast) out += std::string(out.size() > 1 ? "," : "") + R"("broadcast":true)";
  out += '}';
  return out;
}

std::string ApiError(std::string_view msg) {
  std::string out = R"({"code":500,"msg":)";
  json::AppendString(out, msg);
  out += '}';
  return out;
}

// Writes zero and empty fields too, unlike EncodeArgs. No separator is added, so a caller building
// an array puts the commas between runs itself.
void AppendRun(std::string& out, const RunEntry& run) {
  out += R"({"logId":)";
  json::AppendInt(out, run.log_id);
  out += R"(,"jobId":)";
  json::AppendInt(out, run.job_id);
  out += R"(,"handler":)";
  json::AppendString(out, run.handler);
  out += R"(,"params":)";
  json::AppendString(out, run.params);
  out += R"(,"strategy":)";
  json::AppendString(out, run.strategy);
  out += R"(,"timeout":)";
  json::AppendInt(out, run.timeout);
  out += R"(,"executor":)";
  json::AppendString(out, run.executor);
  out += R"(,"startTime":)";
  json::AppendInt(out, run.start_millis);
  out += R"(,"state":)";
  json::AppendString(out, RunStateName(run.state));
  out += R"(,"code":)";
  json::AppendInt(out, run.code);
  out += R"(,"msg":)";
  json::AppendString(out, run.msg);
  out += R"(,"endTime":)";
  json::AppendInt(out, run.end_millis);
  out += R"(,"killRequested":)";
  json::AppendBool(out, run.kill_requested);
  out += R"(,"broadcastIndex":)";
  json::AppendInt(out, run.broadcast_index);
  out += R"(,"broadcastTotal":)";
  json::AppendInt(out, run.broadcast_total);
  out += R"(,"broadcastOf":)";
  json::AppendInt(out, run.broadcast_of);
  out += '}';
}

void AppendExecutor(std::string& out, const ExecutorEntry& e, Clock::time_point now) {
  out += R"({"key":)";
  json::AppendString(out, e.key);
  out += R"(,"address":)";
  json::AppendString(out, e.address);
  out += R"(,"lastRegistered":)";
  json::AppendInt(out, e.last_millis);
  out += R"(,"ageMs":)";
  // The age comes from the steady clock and so is unaffected by changes to the system time, which
  // lastRegistered does follow. `now` must therefore be a steady clock reading as well.
  json::AppendInt(out,
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - e.last).count());
  out += '}';
}

// A missing key, or a lookup in something that is not an object, gives a shared static null, so
// lookups can be chained without checks. A reference to a found member lives only as long as this
// tree.
const JsonValue& JsonValue::operator[](std::string_view key) const {
  static const JsonValue kNone;
  for (const auto& [k, v] : members) {
    if (k == key) return v;
  }
  return kNone;
}

int64_t JsonValue::Int() const {
  int64_t v = 0;
  if (kind == kNumber) json::ParseInt64(text, &v);
  return v;
}

std::string ParseJson(std::string_view text, JsonValue* out) {
  // The reader bounds the depth, and a tree of that depth is built by
  // recursion here: a reply of the admin's is flat, so refuse deep input.
  if (internal::Status valid = json::Validate(text); !valid.ok()) return valid.message();
  // Validate has passed, so brackets balance and strings are closed; the scan only has to ignore
  // brackets inside strings. {"a":[1]} gives a deepest level of 2, {"a":"[["} only 1.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Exactly 64 levels still pass. This must come before ReadValue, whose recursion goes as deep as
  // the input.
  if (deepest > 64) return "nesting deeper than 64 levels";
  json::Reader r(text);
  *out = JsonValue{};
  if (!ReadValue(r, out) || !r.Finish()) return r.error();
  return "";
}

}  // namespace orvane::dev
