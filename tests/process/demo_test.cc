// The demo program as a process: its lines, its endpoints, its tasks against
// a stand-in admin on 127.0.0.1:20061, and its stop on each signal. It uses
// the fixed ports 9998 and 20061.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_admin.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/spawn.h"
#include "support/sync.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kRegistryBody =
    R"({"registryGroup":"EXECUTOR","registryKey":"tarvo-jobs","registryValue":"http://:9998"})";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The demo process with its standard output and error in files.
class Demo {
 public:
  Demo() {
    char dir[] = "/tmp/orvane-demo-XXXXXX";
    dir_ = mkdtemp(dir);
    pid_ = Spawn({.argv = {ORVANE_DEMO_PATH}, .out = dir_ + "/out", .err = dir_ + "/err"});
  }
  ~Demo() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return ReadFile(dir_ + "/out"); }
  std::string Err() const { return ReadFile(dir_ + "/err"); }
  // Waits until standard output holds `text` `count` times.
  bool WaitOut(const std::string& text, size_t count = 1, milliseconds timeout = kPatience) {
    return WaitUntil([&] {
      const std::string out = Out();
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n >= count;
    }, timeout, milliseconds(20));
  }
  // Whether the demo has its own handler for `sig` within the wait.
  bool WaitCatches(int sig) {
    return pid_ > 0 && WaitUntil([&] { return CatchesSignal(pid_, sig); });
  }
  // Sends `sig` and waits for the exit; returns the wait status.
  int Stop(int sig) {
    Signal(sig);
    return Wait();
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits until the process catches `sig` (its handler is installed).
  bool WaitCatching(int sig, milliseconds timeout = seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::stringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // Waits for the exit; returns the wait status.
  int Wait() {
    if (pid_ < 0) return 127 << 8;  // never started: as an exit with 127
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

HttpReply Post(const std::string& target, const std::string& body) {
  HttpClient c;
  if (!c.Connect(9998)) return {};
  ClientRequest r;
  r.method = "POST";
  r.target = target;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  return c.RoundTrip(r);
}

bool ExitedWithNil(int status, const std::string& err) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) return false;
  std::vector<std::string> lines = Lines(err);
  if (lines.empty()) return false;
  // "YYYY/MM/DD HH:MM:SS <nil>"
  const std::string& last = lines.back();
  const std::string shape = "dddd/dd/dd dd:dd:dd <nil>";
  if (last.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(last[i])) : last[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::string Callback(int64_t log_id, int code, const std::string& msg) {
  return R"([{"logId":)" + std::to_string(log_id) + R"(,"logDateTim":5,"executeResult":{"code":)" +
         std::to_string(code) + R"(,"msg":")" + msg + R"("}}])";
}

bool HasCallback(const FakeAdmin& admin, const std::string& body) {
  for (const auto& r : admin.RequestsEndingWith("/api/callback")) {
    if (r.body == body) return true;
  }
  return false;
}

bool WaitCallback(const FakeAdmin& admin, const std::string& body) {
  return WaitUntil([&] { return HasCallback(admin, body); }, kPatience, milliseconds(20));
}

// A run of the demo's `handler`, with log id 10 * job + 2 and log date 5.
std::string DemoRun(int64_t job, const std::string& handler, const std::string& strategy = "") {
  return RunBody{.job = job,
                 .handler = handler,
                 .params = "a=1",
                 .block = strategy,
                 .log_id = job * 10 + 2,
                 .log_date_time = 5}
      .Json();
}

TEST(DemoTest, ServesTheAdminEndToEnd) {
  FakeAdmin admin(20061);
  auto start = std::chrono::steady_clock::now();
  Demo demo;
  ASSERT_TRUE(demo.WaitOut("自定义日志 - Starting server at :9998")) << demo.Out() << demo.Err();

  // The start-up lines, in order (the registration loop's lines may come between).
  std::vector<std::string> mine;
  for (const std::string& l : Lines(demo.Out())) {
    if (l.rfind("orvane ", 0) != 0 && l.rfind("自定义日志 - 执行器注册", 0) != 0) mine.push_back(l);
  }
  ASSERT_GE(mine.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(mine.begin(), mine.begin() + 4),
            (std::vector<std::string>{"hello world", "==================开始注册任务===============",
                                      "==========Run===========",
                                      "自定义日志 - Starting server at :9998"}));
  EXPECT_TRUE(demo.WaitOut("orvane req =  &{EXECUTOR tarvo-jobs http://:9998}"));
  EXPECT_TRUE(demo.WaitOut("orvane param =  [123 34 114 101 103 "));

  ASSERT_TRUE(admin.WaitForRequests("/api/registry", 1, seconds(5)));
  auto reg = admin.RequestsEndingWith("/api/registry")[0];
  EXPECT_LT(reg.at - start, seconds(2));
  EXPECT_EQ(reg.target, "/orvane-admin//api/registry");
  EXPECT_EQ(reg.body, kRegistryBody);

  HttpReply r = Post("/nope", "");
  EXPECT_EQ(r.status, 404) << r.Describe();
  EXPECT_EQ(r.body, "404 page not found\n");
  r = Post("//run", "");
  EXPECT_EQ(r.status, 301) << r.Describe();
  EXPECT_EQ(r.Header("Location"), "/run");

  // task.test and task.panic.
  EXPECT_EQ(Post("/run", DemoRun(1, "task.test")).body, R"({"code":200,"msg":""})");
  EXPECT_TRUE(WaitCallback(admin, Callback(12, 200, "test done")));
  EXPECT_TRUE(demo.WaitOut("test one tasktask.test param：a=1 log_id:12"));
  EXPECT_EQ(Post("/run", DemoRun(4, "task.panic")).body, R"({"code":200,"msg":""})");
  EXPECT_TRUE(WaitCallback(admin, Callback(42, 500, "task panic:test panic")));

  // task.test2 stopped by a kill (job 2) and by COVER_EARLY (job 3).
  EXPECT_EQ(Post("/run", DemoRun(2, "task.test2")).body, R"({"code":200,"msg":""})");
  EXPECT_EQ(Post("/run", DemoRun(3, "task.test2")).body, R"({"code":200,"msg":""})");
  EXPECT_EQ(Post("/kill", R"({"jobId":2})").body, R"({"code":200,"msg":""})");
  EXPECT_EQ(Post("/kill", R"({"jobId":2})").body, R"({"code":500,"msg":"Task kill err"})");
  EXPECT_EQ(Post("/run", DemoRun(3, "task.test2", "COVER_EARLY")).body, R"({"code":200,"msg":""})");

  EXPECT_EQ(Post("/log", R"({"logDateTim":0,"logId":7,"fromLineNum":5})").body,
            R"({"code":200,"msg":"","content":{"fromLineNum":5,"toLineNum":2,"logContent":"这个是自定义日志handler","isEnd":true}})");

  EXPECT_TRUE(demo.WaitOut("tasktask.test2被手动终止", 2, seconds(20))) << demo.Out();
  EXPECT_TRUE(WaitCallback(admin, Callback(22, 200, "")));
  EXPECT_TRUE(WaitCallback(admin, Callback(32, 200, "")));

  size_t removals = admin.RequestsEndingWith("/api/registryRemove").size();
  EXPECT_EQ(removals, 0u);
  int status = demo.Stop(SIGTERM);
  EXPECT_TRUE(ExitedWithNil(status, demo.Err())) << status << "\n" << demo.Err();
  auto removed = admin.RequestsEndingWith("/api/registryRemove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].target, "/orvane-admin//api/registryRemove");
  EXPECT_EQ(removed[0].body, kRegistryBody);
  EXPECT_TRUE(demo.WaitOut("自定义日志 - 执行器摘除成功:"));
}

TEST(DemoTest, StopsOnEachSignalWithTheAdminUpOrDown) {
  struct Row {
    int sig;
    bool admin_up;
  } rows[] = {{SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sig);
    std::unique_ptr<FakeAdmin> admin;
    if (row.admin_up) admin = std::make_unique<FakeAdmin>(20061);
    Demo demo;
    ASSERT_TRUE(demo.WaitOut("自定义日志 - Starting server at :9998")) << demo.Out();
    // Serving already (the port answers) and catching the signal before
    // it is sent.
    ASSERT_TRUE(WaitUntil([] { return HttpClient().Connect(9998); }, kPatience, milliseconds(20)));
    ASSERT_TRUE(demo.WaitCatches(row.sig));
    auto start = std::chrono::steady_clock::now();
    int status = demo.Stop(row.sig);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_TRUE(ExitedWithNil(status, demo.Err())) << status << "\n" << demo.Err();
    if (row.admin_up) {
      EXPECT_EQ(admin->RequestsEndingWith("/api/registryRemove").size(), 1u);
    } else {
      std::string err = demo.Err();
      size_t n = 0;
      for (size_t at = err.find("执行器摘除失败:"); at != std::string::npos;
           at = err.find("执行器摘除失败:", at + 1)) {
        ++n;
      }
      EXPECT_EQ(n, 1u) << err;
    }
  }
}

// A second interrupt (or quit, or terminate) while the demo removes its
// registration changes nothing: the removal, slow because the admin takes
// its time to answer, runs its course and succeeds, and the demo ends as
// after one signal.
TEST(DemoTest, ASecondSignalDuringTheRemovalChangesNothing) {
  // The admin's answer to the removal comes this long after the request; the
  // second signal comes at its start.
  constexpr milliseconds kSlowAnswer{3000};
  struct Row {
    int first;
    int second;
  } rows[] = {{SIGINT, SIGINT}, {SIGTERM, SIGQUIT}, {SIGINT, SIGTERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second));
    FakeAdmin admin(20061);
    admin.SetAnswer("/api/registryRemove", {.delay = kSlowAnswer});
    Demo demo;
    ASSERT_TRUE(demo.WaitOut("自定义日志 - Starting server at :9998")) << demo.Out();
    ASSERT_TRUE(demo.WaitCatching(row.first));

    demo.Signal(row.first);
    ASSERT_TRUE(admin.WaitForRequests("/api/registryRemove", 1, seconds(10)));
    demo.Signal(row.second);
    const int status = demo.Wait();
    const auto removal_at = admin.RequestsEndingWith("/api/registryRemove")[0].at;
    // Not before the admin answered: the removal was waited for, not cut.
    EXPECT_GE(std::chrono::steady_clock::now() - removal_at, kSlowAnswer - milliseconds(100));
    EXPECT_TRUE(ExitedWithNil(status, demo.Err())) << status << "\n" << demo.Err();
    EXPECT_TRUE(demo.WaitOut("自定义日志 - 执行器摘除成功:")) << demo.Out();
    EXPECT_EQ(demo.Err().find("执行器摘除失败"), std::string::npos) << demo.Err();
    EXPECT_EQ(admin.RequestsEndingWith("/api/registryRemove").size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::testing
