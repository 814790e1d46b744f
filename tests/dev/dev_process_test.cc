// orvane-dev and the demo as processes, on the fixed ports 20061 and 9998:
// the admin, the demo registering with it, and the commands a developer
// types.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/version.h"
#include "support/child_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A child process with standard output and error in one file of its own.
class Process : public orvane::testing::ChildProcess {
 public:
  explicit Process(std::vector<std::string> argv) : ChildProcess(std::move(argv), NewOutFile()) {}

 private:
  static std::string NewOutFile() {
    char dir[] = "/tmp/orvane-dev-test-XXXXXX";
    return std::string(mkdtemp(dir)) + "/out";
  }
};

// The log id in `orvane-dev run`'s first line ("run: log id N, ..."), or "".
std::string LogIdOf(const std::string& out) {
  const std::string marker = "run: log id ";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marker.size();
  return out.substr(from, out.find(',', from) - from);
}

// How many times `text` occurs in `s`.
int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

struct Outcome {
  int status;
  std::string out;
};

Outcome Dev(std::vector<std::string> args) {
  args.insert(args.begin(), ORVANE_DEV_PATH);
  Process p(std::move(args));
  const int status = p.Wait();
  return {status, p.Out()};
}

class DevProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<Process>(std::vector<std::string>{ORVANE_DEV_PATH, "admin"});
    ASSERT_TRUE(admin_->WaitOut("page at http://127.0.0.1:20061/")) << admin_->Out();
    demo_ = std::make_unique<Process>(std::vector<std::string>{ORVANE_DEMO_PATH});
    // The demo registers at once; its console says so.
    ASSERT_TRUE(demo_->WaitOut("执行器注册成功:{\"code\":200,\"msg\":null}")) << demo_->Out();
  }
  void TearDown() override {
    demo_.reset();
    if (admin_) {
      admin_->Signal(SIGTERM);
      EXPECT_EQ(admin_->Wait(seconds(30)), 0) << admin_->Out();
    }
  }

  std::unique_ptr<Process> admin_;
  std::unique_ptr<Process> demo_;
};

TEST_F(DevProcessTest, RunPrintsTheResultAndExitsByItsCode) {
  Outcome listed = Dev({"executors"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("tarvo-jobs\thttp://:9998"), std::string::npos) << listed.out;

  Outcome ok = Dev({"run", "task.test", "--params", "a=1"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("这个是自定义日志handler"), std::string::npos) << ok.out;  // the log
  EXPECT_NE(ok.out.find("code 200, msg test done"), std::string::npos) << ok.out;
  const std::string log_id = LogIdOf(ok.out);
  ASSERT_NE(log_id, "") << ok.out;
  EXPECT_TRUE(demo_->WaitOut("test one tasktask.test param：a=1 log_id:" + log_id)) << demo_->Out();

  Outcome panic = Dev({"run", "task.panic"});
  EXPECT_EQ(panic.status, 1) << panic.out;
  EXPECT_NE(panic.out.find("code 500, msg task panic:test panic"), std::string::npos) << panic.out;

  Outcome missing = Dev({"run", "task.none"});
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_NE(missing.out.find("Task not registered"), std::string::npos) << missing.out;

  // A broadcast over the one executor of the key, and a route: the same run.
  Outcome cast = Dev({"run", "task.test", "--executor", "tarvo-jobs", "--broadcast"});
  EXPECT_EQ(cast.status, 0) << cast.out;
  for (const char* says : {", broadcast 0 of 1\n", "[0] 这个是自定义日志handler\n",
                           "result [0]: done, code 200, msg test done"}) {
    EXPECT_NE(cast.out.find(says), std::string::npos) << says << "\n" << cast.out;
  }
  Outcome routed = Dev({"run", "task.test", "--route", "failover"});
  EXPECT_EQ(routed.status, 0) << routed.out;
  Outcome badroute = Dev({"run", "task.test", "--route", "nearest"});
  EXPECT_EQ(badroute.status, 2) << badroute.out;
  EXPECT_NE(badroute.out.find("route: one of first, round-robin, random, failover"), std::string::npos)
      << badroute.out;

  Outcome log = Dev({"log", log_id});
  EXPECT_EQ(log.status, 0) << log.out;
  EXPECT_EQ(log.out, "这个是自定义日志handler\n");
}

TEST_F(DevProcessTest, KillStopsARunThatThenReports) {
  Process run({ORVANE_DEV_PATH, "run", "task.test2", "--job", "500"});
  ASSERT_TRUE(demo_->WaitOut("-----------TEST2-------------")) << demo_->Out();
  Outcome kill = Dev({"kill", "500"});
  EXPECT_EQ(kill.status, 0) << kill.out;
  EXPECT_NE(kill.out.find("code 200"), std::string::npos) << kill.out;
  // The task looks at its context every 10 s, then returns "" with code 200.
  EXPECT_EQ(run.Wait(seconds(60)), 0) << run.Out();
  EXPECT_NE(run.Out().find("code 200, msg \n"), std::string::npos) << run.Out();
  EXPECT_TRUE(demo_->WaitOut("tasktask.test2被手动终止")) << demo_->Out();

  Outcome again = Dev({"kill", "500"});
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("Task kill err"), std::string::npos) << again.out;

  // The run wrote nothing for about 10 s: its log was asked for less and
  // less often (every 250 ms would be 40 times and more).
  const int log_requests = Count(demo_->Out(), "日志请求参数:");
  EXPECT_GE(log_requests, 2);
  EXPECT_LE(log_requests, 20) << demo_->Out();
}

// An executor with a LogDir files each run's lines under its log id: an
// admin started again must not hand out the ids of the runs before.
TEST_F(DevProcessTest, LogIdsDoNotRepeatWhenTheAdminRestarts) {
  Outcome before = Dev({"run", "task.test"});
  ASSERT_EQ(before.status, 0) << before.out;
  admin_->Signal(SIGTERM);
  ASSERT_EQ(admin_->Wait(seconds(30)), 0) << admin_->Out();
  admin_ = std::make_unique<Process>(std::vector<std::string>{ORVANE_DEV_PATH, "admin"});
  ASSERT_TRUE(admin_->WaitOut("page at http://127.0.0.1:20061/")) << admin_->Out();
  // A new demo registers at once (the old one would only at its next beat).
  demo_.reset();
  demo_ = std::make_unique<Process>(std::vector<std::string>{ORVANE_DEMO_PATH});
  ASSERT_TRUE(demo_->WaitOut("执行器注册成功:{\"code\":200,\"msg\":null}")) << demo_->Out();
  Outcome after = Dev({"run", "task.test"});
  ASSERT_EQ(after.status, 0) << after.out;
  EXPECT_GT(std::stoll(LogIdOf(after.out)), std::stoll(LogIdOf(before.out))) << after.out;
}

TEST(DevCommandTest, UsageAndConnectionErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 2, "usage: orvane-dev"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"run"}, 2, "run: name one handler"},
      {{"run", "x", "--job", "seven"}, 2, "--job: not a whole number: seven"},
      {{"run", "x", "--colour", "red"}, 2, "unknown option --colour"},
      {{"kill"}, 2, "kill: name one job id"},
      {{"run", "x", "--admin", "http://127.0.0.1:1"}, 2, "cannot reach the admin at http://127.0.0.1:1"},
      {{"executors", "--admin", "http://127.0.0.1:1"}, 2, "cannot reach the admin"},
      {{"admin", "--listen", "0.0.0.0:0"}, 2, "needs --token"},
      {{"admin", "--listen", ":0"}, 2, "needs --token"},
      // A name that only starts like a loopback address is a name.
      {{"admin", "--listen", "127.0.0.1.evil.example:0"}, 2, "needs --token"},
      {{"run", "--help"}, 0, "usage: orvane-dev run HANDLER"},
      {{"--help"}, 0, "commands:"},
      {{"-h"}, 0, "commands:"},
      {{"--version"}, 0, "orvane-dev " ORVANE_VERSION "\n"},
      {{"run", "x", "--job"}, 2, "--job needs a value"},
      {{"run", "x", "--cert", "c.pem"}, 2, "run: --cert and --key go together"},
      {{"log", "seven"}, 2, "LOGID: not a whole number: seven"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome o = Dev(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
  }
}

}  // namespace
