// The run endpoint, the run worker and the result callback.
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/executor_fixture.h"
#include "support/run_body.h"
#include "support/sync.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;

// A run of `handler` with this file's parameters "a=1" and log date 9.
std::string Req(int64_t job, std::string_view handler, std::string_view strategy = "",
                int64_t log_id = 42, int64_t timeout = 0) {
  // The log id 42 and log date 9 come back in replies and callback bodies, so the literals
  // expected below depend on these defaults. The empty strategy means a request for a job that is
  // still running is refused, and timeout 0 sets no deadline.
  return RunBody{.job = job,
                 .handler = std::string(handler),
                 .params = "a=1",
                 .block = std::string(strategy),
                 .timeout = timeout,
                 .log_id = log_id,
                 .log_date_time = 9}
      .Json();
}

class RunTest : public ExecutorFixture {};

TEST_F(RunTest, SuccessReportsOnceAndFreesTheJob) {
  auto e = Make({AccessToken("tok")});
  e->RegTask("task.ok", [](const Context&, const RunReq& p) { return "done " + p.ExecutorParams; });
  EXPECT_EQ(Run(*e, Req(7, "task.ok")), kGeneral);
  // Waiting for the callback comes first because at(0) below throws when nothing has arrived.
  ASSERT_TRUE(WaitCallbacks(1));
  ASSERT_TRUE(WaitGone(*e, "7"));

  RecordedRequest cb = Callbacks().at(0);
  EXPECT_EQ(cb.method, "POST");
  // The doubled slash is part of the expected target, so tidying up how the URL is joined would
  // fail here.
  EXPECT_EQ(cb.target, "/orvane-admin//api/callback");
  EXPECT_EQ(cb.Header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(cb.Header("ORVANE-ACCESS-TOKEN"), "tok");
  EXPECT_EQ(cb.body, R"([{"logId":42,"logDateTim":9,"executeResult":{"code":200,"msg":"done a=1"}}])");
  // The values print in order with single spaces between them, so the empty strategy leaves two
  // spaces between "a=1" and the timeout 0; then come log id 42 and log date 9.
  EXPECT_TRUE(log_->Has(false, "任务参数:&{7 task.ok a=1  0 42 9   0 0 0}"));
  EXPECT_TRUE(log_->Has(false, "任务[7]开始执行:task.ok"));
  // The text after the colon is the admin's answer to the callback, not the run's own result,
  // which was "done a=1". Waiting for this line also lets the delivery finish before the error
  // list is checked.
  EXPECT_FALSE(log_->WaitFor(false, R"(任务回调成功:{"code":200,"msg":""})").empty());
  EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(RunTest, RefusedRequests) {
  auto e = Make();
  e->RegTask("task.ok", [](const Context&, const RunReq&) { return std::string("x"); });
  // A refusal is given in the reply itself, in the same JSON shape a callback body has. Where no
  // log id could be read, the reply carries zeros.
  struct Row {
    std::string body, reply, error_line;
  } rows[] = {
      {"", R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])",
       "参数解析错误:"},
      {"not json", R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])",
       "参数解析错误:not json"},
      {"%d%s%v", R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])",
       "参数解析错误:%d%s%v"},
      {"null", R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])",
       "参数解析错误:null"},
      // An error of kind keeps the other members: the reply carries the log id.
      {R"({"jobId":"12","logId":5,"executorHandler":"task.ok"})",
       R"([{"logId":5,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])",
       R"(参数解析错误:{"jobId":"12","logId":5,"executorHandler":"task.ok"})"},
      {Req(3, "task.nope"),
       R"([{"logId":42,"logDateTim":9,"executeResult":{"code":500,"msg":"Task not registered"}}])",
       "任务[3]没有注册:task.nope"},
      {Req(-3, ""),
       R"([{"logId":42,"logDateTim":9,"executeResult":{"code":500,"msg":"Task not registered"}}])",
       "任务[-3]没有注册:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    log_->Clear();
    EXPECT_EQ(Run(*e, r.body), r.reply);
    // The whole list is compared, so a second error line fails the row as well. The "%d%s%v" row
    // shows that the body is logged as plain text and not used as a format.
    EXPECT_EQ(log_->Errors(), std::vector<std::string>{r.error_line});
  }
  EXPECT_EQ(e->TEST_runList().Len(), 0u);
  EXPECT_TRUE(Callbacks().empty());
}

TEST_F(RunTest, BlockStrategies) {
  auto e = Make();
  // Shared with the task, which may outlive the body (the fixture keeps the
  // executor) when an assertion ends it early.
  auto call_count = std::make_shared<std::atomic<int>>(0);
  // The handler holds its own shared pointer to the counter; this reference is only for the final
  // check in the body.
  std::atomic<int>& calls = *call_count;
  e->RegTask("task.wait", [call_count](const Context& c, const RunReq& p) {
    ++*call_count;
    // Blocks until the context is cancelled, so each run stays in progress until it is covered or
    // killed. The log id in the result then tells which run reported.
    c.Wait();
    return "stopped " + std::to_string(p.LogID);
  });
  ASSERT_EQ(Run(*e, Req(7, "task.wait", "", 1)), kGeneral);
  // Keeping the entry itself allows an identity check later, and lets its context be examined
  // after another run has taken its place in the list.
  auto first = e->TEST_runList().Get("7");
  ASSERT_NE(first, nullptr);

  // Anything but the exact text COVER_EARLY refuses and leaves the first run alone.
  for (const char* strategy : {"", "cover_early", "SERIAL_EXECUTION", " COVER_EARLY"}) {
    SCOPED_TRACE(strategy);
    log_->Clear();
    EXPECT_EQ(Run(*e, Req(7, "task.wait", strategy, 2)),
              R"([{"logId":2,"logDateTim":9,"executeResult":{"code":500,"msg":"There are tasks running"}}])");
    EXPECT_EQ(log_->Errors(), std::vector<std::string>{"任务[7]已经在运行了:task.wait"});
    EXPECT_EQ(e->TEST_runList().Get("7"), first);
    EXPECT_FALSE(first->Ext.Done());
  }

  // COVER_EARLY cancels the first run and takes its place.
  ASSERT_EQ(Run(*e, Req(7, "task.wait", "COVER_EARLY", 3)), kGeneral);
  // Checked without waiting: the earlier run must already be cancelled by the time the covering
  // request is answered.
  EXPECT_TRUE(first->Ext.Done());
  auto second = e->TEST_runList().Get("7");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);

  // The first run reports with its own log id, and its report leaves the
  // second run's entry in place: the second run is still killable.
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":1,"logDateTim":9,"executeResult":{"code":200,"msg":"stopped 1"}}])");
  // Both runs share the key "7", so an ending run may remove only its own entry. Removal by job id
  // alone would drop the second run here, and the kill below would find nothing to stop.
  EXPECT_EQ(e->TEST_runList().Get("7"), second);
  EXPECT_EQ(Run(*e, Req(7, "task.wait", "", 4)),
            R"([{"logId":4,"logDateTim":9,"executeResult":{"code":500,"msg":"There are tasks running"}}])");
  EXPECT_EQ(Kill(*e, R"({"jobId":7})"), kGeneral);
  ASSERT_TRUE(WaitCallbacks(2));
  EXPECT_EQ(Callbacks()[1].body,
            R"([{"logId":3,"logDateTim":9,"executeResult":{"code":200,"msg":"stopped 3"}}])");
  // Only log ids 1 and 3 reached the handler; the four refused strategies and log id 4 never
  // started it.
  EXPECT_EQ(calls, 2);
}

TEST_F(RunTest, CoverEarlyWithoutEarlierRunStartsNormally) {
  auto e = Make();
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("ok"); });
  EXPECT_EQ(Run(*e, Req(8, "t", "COVER_EARLY")), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
}

TEST_F(RunTest, DeadlineEndsTheContextNotTheRun) {
  auto e = Make();
  // Starts at -1 so that a handler that never got past its wait cannot satisfy the lower bound.
  std::atomic<int64_t> waited_ms{-1};
  e->RegTask("t", [&](const Context& c, const RunReq&) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Deadline().has_value());
    c.Wait();
    waited_ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The report still has code 200: the deadline only wakes the handler, and whatever it returns
    // is the result.
    return std::string(c.Err() == Context::kDeadlineExceeded ? "deadline" : "other");
  });
  ASSERT_EQ(Run(*e, Req(9, "t", "", 42, /*timeout=*/1)), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
  // The timeout counts seconds, so about 1000 ms is expected. The clock is read inside the
  // handler, hence the slack below; the upper bound catches a wait that something other than the
  // deadline ended.
  EXPECT_GE(waited_ms, 900);
  EXPECT_LT(waited_ms, 5000);
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":42,"logDateTim":9,"executeResult":{"code":200,"msg":"deadline"}}])");

  // No deadline for 0, -1 and a count of seconds too large for the clock.
  for (int64_t timeout : {int64_t{0}, int64_t{-1}, INT64_MAX}) {
    SCOPED_TRACE(timeout);
    e->RegTask("probe", [&](const Context& cxt, const RunReq&) {
      EXPECT_FALSE(cxt.Deadline().has_value());
      return std::string();
    });
    // Without this, the wait below would be met by the previous pass's report.
    admin_->Clear();
    ASSERT_EQ(Run(*e, Req(10, "probe", "", 1, timeout)), kGeneral);
    ASSERT_TRUE(WaitCallbacks(1));
    // The next pass uses job 10 again with no strategy, so it would be refused if this run were
    // still listed.
    ASSERT_TRUE(WaitGone(*e, "10"));
  }
}

TEST_F(RunTest, ThrowingTaskIsReportedAndTheJobRunsAgain) {
  auto e = Make();
  e->RegTask("task.panic", [](const Context&, const RunReq&) -> std::string {
    // Throws a plain std::string, which a handler for std::exception alone would not catch.
    throw std::string("test panic");
  });
  ASSERT_EQ(Run(*e, Req(7, "task.panic")), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":42,"logDateTim":9,"executeResult":{"code":500,"msg":"task panic:test panic"}}])");
  EXPECT_TRUE(log_->Has(false, "任务ID[7]任务名称[task.panic]参数：a=1 panic: test panic"));
  ASSERT_TRUE(WaitGone(*e, "7"));
  EXPECT_EQ(Run(*e, Req(7, "task.panic")), kGeneral);
  // A second report shows that the throw did not end the processing of later runs.
  ASSERT_TRUE(WaitCallbacks(2));
}

TEST_F(RunTest, JobsRunSideBySideAndLaterRegistrationWins) {
  auto e = Make();
  Gate gate;
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("f"); });
  e->RegTask("t", [&](const Context&, const RunReq& p) {
    gate.Pass();
    return "g" + std::to_string(p.JobID);
  });
  ASSERT_EQ(Run(*e, Req(-5, "t")), kGeneral);
  ASSERT_EQ(Run(*e, Req(6, "t")), kGeneral);
  // Neither run can finish before the gate opens, so two arrivals are possible only if the second
  // started while the first was still running.
  ASSERT_TRUE(gate.WaitArrived(2));  // both run at once
  EXPECT_TRUE(e->TEST_runList().Exists("-5"));
  EXPECT_TRUE(log_->Has(false, "任务[-5]开始执行:t"));
  gate.Open();
  ASSERT_TRUE(WaitCallbacks(2));
  std::vector<std::string> bodies;
  for (auto& c : Callbacks()) bodies.push_back(c.body);
  // The two reports may arrive in either order. Sorting puts "g-5" before "g6", since '-' sorts
  // before '6'; the "g" also shows that the second registration replaced the first.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0], R"([{"logId":42,"logDateTim":9,"executeResult":{"code":200,"msg":"g-5"}}])");
  EXPECT_EQ(bodies[1], R"([{"logId":42,"logDateTim":9,"executeResult":{"code":200,"msg":"g6"}}])");
}

// What the callback does with each kind of admin answer.
TEST_F(RunTest, CallbackAgainstAdminAnswers) {
  // The HTTP status does not decide the outcome: 404 and 500 answers are logged as successes with
  // their body. A cut-off answer logs both an error and the part that was read, while no answer at
  // all logs only an error.
  struct Row {
    const char* name;
    Answer answer;
    std::string error_prefix;  // "" when no Error line
    std::string success_line;  // "" when no success line
  } rows[] = {
      {"404", {Answer::Mode::kNormal, 404, "not here"}, "", "任务回调成功:not here"},
      {"500", {Answer::Mode::kNormal, 500, R"({"code":500,"msg":"no"})"}, "",
       R"(任务回调成功:{"code":500,"msg":"no"})"},
      {"cut off", {Answer::Mode::kCutOff, 200, R"({"code":2)"}, "callback ReadAll err : ",
       R"(任务回调成功:{"code":2)"},
      {"closed without reply", {Answer::Mode::kClose}, "callback err : ", ""},
      {"silent", {Answer::Mode::kSilent}, "callback err : ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    admin_->Clear();
    log_->Clear();
    admin_->SetAnswer("/api/callback", row.answer);
    auto e = Make();
    e->RegTask("t", [](const Context&, const RunReq&) { return std::string("r"); });
    ASSERT_EQ(Run(*e, Req(1, "t")), kGeneral);
    ASSERT_TRUE(WaitGone(*e, "1"));  // freed in every case
    if (!row.success_line.empty()) {
      EXPECT_EQ(log_->WaitFor(false, "任务回调成功:"), row.success_line);
    }
    if (!row.error_prefix.empty()) {
      EXPECT_NE(log_->WaitFor(true, row.error_prefix), "");
    } else {
      // Rows without an error prefix all have a success line, so the wait above has already seen
      // the delivery end before this looks for errors.
      EXPECT_TRUE(log_->Errors().empty());
    }
    if (row.success_line.empty()) {
      EXPECT_EQ(log_->Count(false, "任务回调成功:"), 0u);
    }
  }
}

TEST_F(RunTest, AdminDownStillFreesTheJob) {
  auto e = Make();
  admin_->Stop();
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("r"); });
  ASSERT_EQ(Run(*e, Req(1, "t")), kGeneral);
  EXPECT_NE(log_->WaitFor(true, "callback err : Post \""), "");
  ASSERT_TRUE(WaitGone(*e, "1"));
  EXPECT_EQ(log_->Count(false, "任务回调成功:"), 0u);
  // Acceptance with an empty strategy shows that the job's entry is really gone, although its
  // report never reached the admin.
  EXPECT_EQ(Run(*e, Req(1, "t")), kGeneral);
}

}  // namespace
}  // namespace orvane::testing
