/*
 * Checks the cancellation context and the way a Task turns the outcome of its function into
 * reports. Contexts are driven by an explicit cancel or a deadline, and whichever comes first
 * fixes the error. For tasks, a helper runs a function and records each report in order, along
 * with whether Cancel was called. A normal return gives code 200 and no cancel; a throw gives code
 * 500, a log line and a cancel.
 */
#include "runs/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/capture_logger.h"

namespace orvane::internal {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context c;
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Err(), Context::kNone);
  EXPECT_FALSE(c.Deadline());
  EXPECT_FALSE(c.WaitFor(milliseconds(10)));
}

TEST(ContextTest, CancelWakesWaitersAndIsIdempotent) {
  auto [c, cancel] = Context::WithCancel();
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.WaitFor(milliseconds(5)));
  // The cancel may come before or after this thread starts waiting; Wait has to return in both
  // cases, or the join below hangs.
  std::thread waiter([c = c] { c.Wait(); });
  cancel();
  waiter.join();
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err(), Context::kCancelled);
  EXPECT_TRUE(c.WaitFor(milliseconds(0)));
  Context copy = c;  // copies share the state
  EXPECT_TRUE(copy.Done());
}

TEST(ContextTest, DeadlinePassesThenCancelChangesNothing) {
  auto deadline = Context::Clock::now() + milliseconds(50);
  auto [c, cancel] = Context::WithCancel(deadline);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Deadline(), deadline);
  // With the deadline 50 ms away, true means the context ended; a wait that merely timed out
  // returns false.
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(10)));  // ends at the deadline, not after 10 s
  EXPECT_GE(Context::Clock::now(), deadline);
  EXPECT_EQ(c.Err(), Context::kDeadlineExceeded);
  cancel();
  // The first cause sticks: a cancel after the deadline must not turn the error into kCancelled.
  EXPECT_EQ(c.Err(), Context::kDeadlineExceeded);
}

// Runs a Task with `fn` and collects what it reports.
struct Reported {
  std::vector<std::pair<int64_t, std::string>> calls;
};

// Run is expected to make its reports before it returns, since the callback writes into a local of
// this function. `cancelled` must outlive the call for the same reason.
Reported RunWith(TaskFunc fn, std::shared_ptr<testing::CaptureLogger> log, bool* cancelled,
                 std::function<void(int64_t)> on_report = nullptr) {
  auto param = std::make_shared<RunReq>();
  param->JobID = -7;
  param->ExecutorHandler = "task.x";
  param->ExecutorParams = "a=50%";
  Task t;
  t.Id = param->JobID;
  t.Name = param->ExecutorHandler;
  t.Param = param;
  t.fn = std::move(fn);
  t.Cancel = [cancelled] { *cancelled = true; };
  t.log = log;
  Reported r;
  t.Run([&](int64_t code, const std::string& msg) {
    // Recorded before on_report gets a chance to throw, so a failing report still counts as a
    // call.
    r.calls.emplace_back(code, msg);
    if (on_report) on_report(code);
  });
  return r;
}

TEST(TaskTest, InfoText) {
  Task t;
  t.Id = -3;
  t.Name = "task.test";
  t.Param = std::make_shared<RunReq>();
  EXPECT_EQ(t.Info(), "任务ID[-3]任务名称[task.test]参数：");
}

TEST(TaskTest, ReturnReportsSuccessWithoutCancel) {
  auto log = std::make_shared<testing::CaptureLogger>();
  bool cancelled = false;
  Reported r = RunWith([](const Context&, const RunReq& p) { return "done " + p.ExecutorParams; },
                       log, &cancelled);
  // ASSERT rather than EXPECT, because the next line indexes the first call and must not run on an
  // empty vector.
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], (std::pair<int64_t, std::string>{200, "done a=50%"}));
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(log->Lines().empty());
}

// Each row throws differently. Exceptions with a message and thrown strings keep their text, while
// an int carries none and becomes "unknown exception". Calling an empty TaskFunc throws
// std::bad_function_call, whose text comes from the standard library.
TEST(TaskTest, FaultsAreCaughtReportedAndCancel) {
  struct Row {
    const char* name;
    TaskFunc fn;
    std::string text;
  } rows[] = {
      {"std::exception", [](const Context&, const RunReq&) -> std::string { throw std::runtime_error("boom"); },
       "boom"},
      {"std::string", [](const Context&, const RunReq&) -> std::string { throw std::string("test panic"); },
       "test panic"},
      {"C string", [](const Context&, const RunReq&) -> std::string { throw "c text"; }, "c text"},
      {"int", [](const Context&, const RunReq&) -> std::string { throw 42; }, "unknown exception"},
      {"empty function", TaskFunc(), "bad_function_call"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto log = std::make_shared<testing::CaptureLogger>();
    bool cancelled = false;
    Reported r = RunWith(row.fn, log, &cancelled);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, 500);
    // The report has no space after its colon, unlike the log line: "boom" gives "task panic:boom"
    // here and "panic: boom" there.
    EXPECT_EQ(r.calls[0].second, "task panic:" + row.text);
    EXPECT_TRUE(cancelled);
    // An Info line (not Error), printed as joined: the "%" of the params stays.
    EXPECT_TRUE(log->Has(false, "任务ID[-7]任务名称[task.x]参数：a=50% panic: " + row.text));
  }
}

TEST(TaskTest, FaultInTheSuccessReportIsReportedAgain) {
  auto log = std::make_shared<testing::CaptureLogger>();
  bool cancelled = false;
  // The callback throws only on 200. That exception is handled like one from the task itself, so a
  // second report with 500 follows, and it goes through because the callback lets that code pass.
  Reported r = RunWith([](const Context&, const RunReq&) { return std::string("ok"); }, log,
                       &cancelled, [](int64_t code) {
                         if (code == 200) throw std::runtime_error("report failed");
                       });
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].first, 200);
  EXPECT_EQ(r.calls[1], (std::pair<int64_t, std::string>{500, "task panic:report failed"}));
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace orvane::internal
