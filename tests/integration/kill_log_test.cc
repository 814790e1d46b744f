// The kill and log endpoints.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/executor_fixture.h"
#include "support/run_body.h"

namespace orvane::testing {
namespace {

// Compared whole. It names no job, so the tests read the error log to see which job a failed kill
// looked up.
constexpr const char* kKillErr = R"({"code":500,"msg":"Task kill err"})";

// Each test registers its own task under "t". The log id comes back in the callback body, which is
// how two runs of one job are told apart.
std::string RunOfT(int64_t job, int64_t log_id = 1) {
  return RunBody{.job = job, .handler = "t", .log_id = log_id}.Json();
}

class KillTest : public ExecutorFixture {};

TEST_F(KillTest, KillRunningThenAgainThenAfterReport) {
  auto e = Make();
  e->RegTask("t", [](const Context& c, const RunReq&) {
    // Holds the run in the list until the kill; a task that returned at once could be gone before
    // the lookup below.
    c.Wait();
    return std::string("stopped");
  });
  ASSERT_EQ(Run(*e, RunOfT(-7)), kGeneral);
  // Fetched before the kill, which removes the entry; the held pointer still lets the test see
  // that the context was ended. The key is the job id in decimal, sign included.
  auto run = e->TEST_runList().Get("-7");
  ASSERT_NE(run, nullptr);

  log_->Clear();
  EXPECT_EQ(Kill(*e, R"({"jobId":-7})"), kGeneral);
  EXPECT_TRUE(run->Ext.Done());
  EXPECT_FALSE(e->TEST_runList().Exists("-7"));
  EXPECT_TRUE(log_->Errors().empty());  // a successful kill logs nothing

  // The first kill took the entry out at once, without waiting for the task's report, so this one
  // finds nothing.
  EXPECT_EQ(Kill(*e, R"({"jobId":-7})"), kKillErr);
  EXPECT_EQ(log_->Errors(), std::vector<std::string>{"任务[-7]没有运行"});

  // The killed run still reports, with code 200 and its result.
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":1,"logDateTim":0,"executeResult":{"code":200,"msg":"stopped"}}])");
  EXPECT_EQ(Kill(*e, R"({"jobId":-7})"), kKillErr);
}

TEST_F(KillTest, BodiesThatDoNotDecodeUseJobZero) {
  auto e = Make();
  for (const char* body : {"", "x", R"({"jobId":"7"})", "null", "[]", R"({"JOBID":0.5})"}) {
    SCOPED_TRACE(body);
    log_->Clear();
    EXPECT_EQ(Kill(*e, body), kKillErr);
    EXPECT_EQ(log_->Errors(), std::vector<std::string>{"任务[0]没有运行"});
  }
  // ...unless job 0 is running, which is then killed.
  e->RegTask("t", [](const Context& c, const RunReq&) {
    c.Wait();
    return std::string();
  });
  ASSERT_EQ(Run(*e, RunOfT(0)), kGeneral);
  // A body that does not decode leaves the job id at 0, so this ends the waiting run; its callback
  // shows that the task got past Wait.
  EXPECT_EQ(Kill(*e, "not json"), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
}

// A killed job started again can be killed again while the first task
// function, which ignores its context, still runs; the first run's late
// report leaves the second run's entry alone.
TEST_F(KillTest, RestartedJobStaysKillable) {
  auto e = Make();
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  // Atomic because the two runs overlap and count from different threads.
  std::atomic<int> started{0};
  e->RegTask("t", [&](const Context& c, const RunReq& p) {
    ++started;
    if (p.LogID == 1) {  // the first run ignores its context
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release_first; });
      return std::string("first");
    }
    c.Wait();
    return std::string("second");
  });
  ASSERT_EQ(Run(*e, RunOfT(5, 1)), kGeneral);
  ASSERT_EQ(Kill(*e, R"({"jobId":5})"), kGeneral);
  ASSERT_EQ(Run(*e, RunOfT(5, 2)), kGeneral);  // accepted at once
  // Kept to compare by pointer after the first run reports: a removed or replaced entry would
  // differ.
  auto second = e->TEST_runList().Get("5");
  ASSERT_NE(second, nullptr);
  {
    // The flag changes under the mutex so that the task cannot test it, miss the notify and then
    // sleep for good.
    std::scoped_lock lock(mu);
    release_first = true;
  }
  cv.notify_all();
  // This can only be the first run's report, since the second still waits on its context.
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":1,"logDateTim":0,"executeResult":{"code":200,"msg":"first"}}])");
  EXPECT_EQ(e->TEST_runList().Get("5"), second);
  EXPECT_FALSE(second->Ext.Done());
  EXPECT_EQ(Kill(*e, R"({"jobId":5})"), kGeneral);
  EXPECT_TRUE(second->Ext.Done());
  ASSERT_TRUE(WaitCallbacks(2));
  EXPECT_EQ(started, 2);
}

class LogTest : public ExecutorFixture {};

// The error text is pasted in unescaped, twice, so it must hold nothing that JSON would escape.
std::string Failure(std::string_view err, int64_t from) {
  return R"({"code":500,"msg":")" + std::string(err) + R"(","content":{"fromLineNum":)" +
         std::to_string(from) + R"(,"toLineNum":0,"logContent":")" + std::string(err) +
         R"(","isEnd":true}})";
}

// Only fromLineNum follows the query; toLineNum stays 2 even when the query starts at 5.
std::string Default(int64_t from) {
  return R"({"code":200,"msg":"","content":{"fromLineNum":)" + std::to_string(from) +
         R"(,"toLineNum":2,"logContent":"这是日志默认返回，说明没有设置LogHandler","isEnd":true}})";
}

TEST_F(LogTest, DefaultAnswerAndQueries) {
  auto e = Make();
  // Keys match in any letter case and unknown ones are skipped: in the fourth row FROMLINENUM
  // gives 4 and LOGID gives 2, while the 9 is dropped because LogDateTime has an extra letter.
  struct Row {
    std::string body;
    std::string reply;
    std::string line;  // the Info or Error line
    bool error;
  } rows[] = {
      {R"({"logDateTim":0,"logId":7,"fromLineNum":5})", Default(5),
       "日志请求参数:&{LogDateTim:0 LogID:7 FromLineNum:5}", false},
      {R"({"logId":7})", Default(0), "日志请求参数:&{LogDateTim:0 LogID:7 FromLineNum:0}", false},
      {R"({"fromLineNum":-3,"unknown":[1,{}]})", Default(-3),
       "日志请求参数:&{LogDateTim:0 LogID:0 FromLineNum:-3}", false},
      {R"({"FROMLINENUM":4,"LogDateTime":9,"LOGID":2})", Default(4),
       "日志请求参数:&{LogDateTim:0 LogID:2 FromLineNum:4}", false},
      {R"({"fromLineNum":9223372036854775807})", Default(INT64_MAX),
       "日志请求参数:&{LogDateTim:0 LogID:0 FromLineNum:9223372036854775807}", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    log_->Clear();
    EXPECT_EQ(Log(*e, r.body), r.reply);
    EXPECT_TRUE(log_->Has(r.error, r.line)) << (log_->Lines().empty() ? "" : log_->Lines()[0].text);
  }
}

TEST_F(LogTest, QueriesThatDoNotRead) {
  auto e = Make();
  // Stays false if a query that fails to decode is answered before the handler is reached.
  bool called = false;
  e->LogHandler([&](const LogReq&) -> std::optional<LogRes> {
    called = true;
    return std::nullopt;
  });
  struct Row {
    std::string body;
    // Fields decoded before the error keep their values: with fromLineNum 5 and a bad logId the
    // answer carries 5, while 9223372036854775808, one past the int64_t maximum, leaves 0.
    int64_t from;  // the failure answer's fromLineNum
  } rows[] = {
      {"", 0},
      {"{", 0},
      {R"({"fromLineNum":"5"})", 0},
      {R"({"fromLineNum":1.5})", 0},
      {R"({"fromLineNum":9223372036854775808})", 0},
      {R"({"fromLineNum":5,"logId":"x"})", 5},
      {"[]", 0},
      {"null", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    log_->Clear();
    std::string reply = Log(*e, r.body);
    std::vector<std::string> errors = log_->Errors();
    ASSERT_EQ(errors.size(), 1u);
    // The decoder's wording is not fixed here: whatever follows the prefix in the log must also be
    // the text in the reply.
    const std::string prefix = "日志请求解析失败:";
    ASSERT_EQ(errors[0].compare(0, prefix.size(), prefix), 0);
    std::string err = errors[0].substr(prefix.size());
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(reply, Failure(err, r.from));
    EXPECT_TRUE(log_->Infos().empty());
  }
  EXPECT_FALSE(called);

  log_->Clear();
  // The third argument stands for a failed read of the body. Its text becomes the error, and
  // fromLineNum is 0 although the partial body says 3, so nothing was decoded. The log prefix
  // differs from the decoding one too.
  EXPECT_EQ(Log(*e, "{\"fromLineNum\":3", "unexpected EOF"), Failure("unexpected EOF", 0));
  EXPECT_EQ(log_->Errors(), std::vector<std::string>{"日志请求失败:unexpected EOF"});
  EXPECT_EQ(Log(*e, "", "x").find("unexpected end of input"), std::string::npos);
}

TEST_F(LogTest, InstalledHandlerAnswersExactly) {
  auto e = Make();
  e->LogHandler([](const LogReq& q) -> std::optional<LogRes> {
    // An empty optional is sent as the JSON value null, checked last.
    if (q.LogID == 0) return std::nullopt;
    LogRes r;
    r.Code = 500;
    r.Msg = "<b>&";
    r.Content = {q.FromLineNum, 9, "line\n日志", false};
    return r;
  });
  EXPECT_EQ(Log(*e, R"({"logId":1,"fromLineNum":2})"),
            R"({"code":500,"msg":"\u003cb\u003e\u0026","content":{"fromLineNum":2,"toLineNum":9,"logContent":"line\n日志","isEnd":false}})");
  EXPECT_EQ(Log(*e, R"({"logId":0})"), "null");
}

}  // namespace
}  // namespace orvane::testing
