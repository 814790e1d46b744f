// RunBody: the body of a "/run" request as the admin sends it, with only the
// members a test sets, in the admin's order:
//
//   RunBody{.job = 7, .handler = "t", .log_id = 1}.Json()
//     == R"({"jobId":7,"executorHandler":"t","logId":1})"
//
// Tests that send odd bytes on purpose (members of the wrong kind, broken
// JSON, hostile text) write their literal instead.
#ifndef ORVANE_TESTS_SUPPORT_RUN_BODY_H_
#define ORVANE_TESTS_SUPPORT_RUN_BODY_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::testing {

struct RunBody {
  int64_t job = 0;
  std::string handler{};
  std::optional<std::string> params{};
  std::optional<std::string> block{};  // the block strategy; "" is sent as ""
  std::optional<int64_t> timeout{};
  std::optional<int64_t> log_id{};
  std::optional<int64_t> log_date_time{};

  std::string Json() const {
    std::string out = R"({"jobId":)" + std::to_string(job) + R"(,"executorHandler":)" + Quoted(handler);
    if (params) out += R"(,"executorParams":)" + Quoted(*params);
    if (block) out += R"(,"executorBlockStrategy":)" + Quoted(*block);
    if (timeout) out += R"(,"executorTimeout":)" + std::to_string(*timeout);
    if (log_id) out += R"(,"logId":)" + std::to_string(*log_id);
    if (log_date_time) out += R"(,"logDateTime":)" + std::to_string(*log_date_time);
    return out + "}";
  }

  // `text` as a JSON string: quotes, backslashes and control characters
  // escaped, everything else as it is.
  static std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
};

// The body most tests send: `job`, `handler`, and the job id as log id.
inline std::string SimpleRun(int64_t job, std::string_view handler) {
  return RunBody{.job = job, .handler = std::string(handler), .log_id = job}.Json();
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_RUN_BODY_H_
