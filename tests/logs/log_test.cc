/*
 * Runs Sprintf over a table of formats and compares the text: structs by value and through a
 * pointer, extreme integers, and verbs that lack or mismatch their argument, which leave a marker
 * in the text.
 */
#include "orvane/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "orvane/dto.h"

namespace orvane {
namespace {

TEST(SprintfTest, Verbs) {
  RunReq req;
  req.JobID = 7;
  req.ExecutorHandler = "task.test";
  req.ExecutorTimeout = 30;
  req.LogID = 42;
  LogReq query;
  query.LogID = 7;
  query.FromLineNum = 1;
  // A typed null pointer: its row must print the nil text without reading any field.
  const LogReq* absent = nullptr;
  std::string text = "50% done";
  struct Row {
    // Filled while the table is built, so all the formatting is done before the loop compares the
    // first row.
    std::string got;
    std::string want;
  } rows[] = {
      {Sprintf("任务参数:%v", {req}), "任务参数:&{7 task.test   30 42 0   0 0 0}"},
      {Sprintf("日志请求参数:%+v", {query}), "日志请求参数:&{LogDateTim:0 LogID:7 FromLineNum:1}"},
      {Sprintf("%v", {&query}), "&{0 7 1}"},
      {Sprintf("%v", {absent}), "<nil>"},
      {Sprintf("%s", {text}), "50% done"},  // a finished line prints as joined
      {Sprintf("%d|%v|%v", {int64_t{-5}, true, 1.5}), "-5|true|1.5"},
      {Sprintf("%d %d", {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("100%%", {}), "100%"},
      {Sprintf("%v and %v", {1}), "1 and %!v(MISSING)"},
      {Sprintf("%v", {1, "x"}), "1%!(EXTRA x)"},
      {Sprintf("%d", {"x"}), "%!d(x)"},
      {Sprintf("%s", {3}), "%!s(3)"},
      {Sprintf("tail %", {}), "tail %!(NOVERB)"},
      {Sprintf("no verbs", {}), "no verbs"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.got, r.want);
  }
}

}  // namespace
}  // namespace orvane
