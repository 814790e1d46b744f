/*
 * Checks two conversions to text: signed 64-bit integers to decimal, and bytes to a bracketed list
 * of decimal values.
 */
#include "base/byte_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/decimal.h"

namespace orvane::internal {
namespace {

// The minimum has no positive counterpart in int64_t, so negating it first would overflow.
TEST(TextTest, Int64ToStr) {
  const std::pair<int64_t, std::string> rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {1000000, "1000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : rows) EXPECT_EQ(Int64ToStr(v), text);
}

// Bytes count as unsigned, so 0xFF gives 255, and a NUL is listed like any other.
TEST(TextTest, ByteList) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "[]"},
      {"{}", "[123 125]"},
      {std::string("\0\xFF a", 4), "[0 255 32 97]"},
      {"中", "[228 184 173]"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(ByteList(bytes), text);
}

}  // namespace
}  // namespace orvane::internal
