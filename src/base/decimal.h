// Decimal text of an integer, appended in place: the one way the runtime
// writes integers (JSON numbers, log arguments, reply heads, map keys).
// "-" for negatives, no "+", no leading zeros, "0" for zero. Thread-safe.
#ifndef ORVANE_SRC_BASE_DECIMAL_H_
#define ORVANE_SRC_BASE_DECIMAL_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>

namespace orvane::internal {

template <class Int>
void AppendDecimal(std::string& out, Int v) {
  static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
  char buf[24];  // 20 digits and a sign at most
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The same as a string of its own.
inline std::string Int64ToStr(int64_t v) {
  std::string text;
  AppendDecimal(text, v);
  return text;
}

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_DECIMAL_H_
