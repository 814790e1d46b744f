/*
 * Checks the JSON reply builders by comparing their output with exact literals, so a change in key
 * order, spacing or escaping fails a test. The call report is also decoded again, to show that its
 * fields survive a round trip.
 */
#include "wire/replies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvane::internal {
namespace {

TEST(ReplyTest, General) {
  EXPECT_EQ(returnGeneral(), R"({"code":200,"msg":""})");
  EXPECT_EQ(returnGeneral().size(), 21u);
}

TEST(ReplyTest, Kill) {
  // Only code 200 yields an empty msg; 0 and -200 count as errors too, and the request's 99
  // appears in no body.
  const std::pair<int64_t, std::string> rows[] = {
      {200, R"({"code":200,"msg":""})"},
      {500, R"({"code":500,"msg":"Task kill err"})"},
      {0, R"({"code":0,"msg":"Task kill err"})"},
      {404, R"({"code":404,"msg":"Task kill err"})"},
      {-200, R"({"code":-200,"msg":"Task kill err"})"},
  };
  for (const auto& [code, body] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(returnKill(killReq{99}, code), body);
  }
}

TEST(ReplyTest, Call) {
  RunReq req;
  req.JobID = 1;
  req.LogID = 7;
  req.LogDateTime = 42;
  struct Row {
    int64_t code;
    std::string msg;
    std::string body;
  };
  const Row rows[] = {
      {200, "test done",
       R"([{"logId":7,"logDateTim":42,"executeResult":{"code":200,"msg":"test done"}}])"},
      {500, "", R"([{"logId":7,"logDateTim":42,"executeResult":{"code":500,"msg":""}}])"},
      {500, "task panic:<b>&\"x\"\n中文",
       R"([{"logId":7,"logDateTim":42,"executeResult":{"code":500,)"
       R"("msg":"task panic:\u003cb\u003e\u0026\"x\"\n中文"}}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    EXPECT_EQ(returnCall(req, row.code, row.msg), row.body);
  }

  // The result report reads back as one element carrying the request's ids.
  RunReq zero;
  call list;
  const DecodeResult r = Decode(returnCall(zero, 500, "params err"), list);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(list.size(), 1u);
  // ASSERT leaves the test here, before a null element could be dereferenced below.
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[0]->LogID, 0);
  ASSERT_NE(list[0]->ExecuteResult, nullptr);
  EXPECT_EQ(list[0]->ExecuteResult->Msg, "params err");
}

}  // namespace
}  // namespace orvane::internal
