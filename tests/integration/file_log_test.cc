// "/log" through an executor that keeps run logs (LogDir).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "wire/dto.h"
#include "logs/run_log.h"
#include "support/executor_fixture.h"
#include "orvane/command.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPrefix = 24;  // the run log's time prefix

class FileLogTest : public ExecutorFixture {
 protected:
  // The date the admin sends with a run and with each query of its log.
  const int64_t date_ms_ = int64_t{std::time(nullptr)} * 1000;

  std::string RunOf(int64_t job, int64_t log_id, const std::string& handler = "t") const {
    return RunBody{.job = job, .handler = handler, .params = "p=1", .log_id = log_id,
                   .log_date_time = date_ms_}
        .Json();
  }
  LogRes Query(internal::executor& e, int64_t log_id, int64_t from = 1) const {
    std::string body = Log(e, R"({"logDateTim":)" + std::to_string(date_ms_) + R"(,"logId":)" +
                                  std::to_string(log_id) + R"(,"fromLineNum":)" +
                                  std::to_string(from) + "}");
    LogRes res;
    EXPECT_TRUE(internal::Decode(body, res).ok()) << body;
    return res;
  }
  // The answer's lines without their time prefixes.
  static std::vector<std::string> Texts(const LogRes& res) {
    std::vector<std::string> out;
    const std::string& c = res.Content.LogContent;
    size_t start = 0;
    while (start < c.size()) {
      size_t nl = c.find('\n', start);
      if (nl == std::string::npos) nl = c.size();
      out.push_back(c.substr(start + kPrefix, nl - start - kPrefix));
      start = nl + 1;
    }
    return out;
  }
  // Queries until the answer says the log is complete.
  LogRes WaitEnd(internal::executor& e, int64_t log_id) const {
    LogRes res;
    WaitUntil([&] {
      res = Query(e, log_id);
      return res.Content.IsEnd;
    }, 30s);
    return res;
  }

  TempDir dir_;
};

// A running task's lines appear while it runs; the log is complete only once
// the report is done; an executor started afterwards serves the same log.
TEST_F(FileLogTest, LinesWhileRunningEndAfterReportSameAfterRestart) {
  // The report hangs until the admin client gives up: the log must not claim
  // its end meanwhile.
  admin_->SetAnswer("/api/callback", {.mode = Answer::Mode::kSilent});
  auto e = Make({LogDir(dir_.path())});
  auto gate = std::make_shared<Gate>();
  e->RegTask("t", [gate](const Context& c, const RunReq&) {
    c.Logf("step %d of %d", {1, 2});
    gate->Pass();
    c.Log("step 2 of 2\nwith a second line");
    return std::string("done");
  });
  ASSERT_EQ(Run(*e, RunOf(3, 77)), kGeneral);

  LogRes res;
  WaitUntil([&] {
    res = Query(*e, 77);
    return res.Content.ToLineNum >= 2;
  }, 30s);
  EXPECT_EQ(res.Code, 200);
  EXPECT_EQ(Texts(res), (std::vector<std::string>{"start: job 3, handler t, params p=1", "step 1 of 2"}));
  EXPECT_EQ(res.Content.FromLineNum, 1);
  EXPECT_EQ(res.Content.ToLineNum, 2);
  EXPECT_FALSE(res.Content.IsEnd);
  res = Query(*e, 77, 3);  // past the end, while running
  EXPECT_EQ(res.Content.LogContent, "");
  EXPECT_EQ(res.Content.ToLineNum, 2);
  EXPECT_FALSE(res.Content.IsEnd);

  gate->Open();
  ASSERT_TRUE(WaitCallbacks(1));
  res = Query(*e, 77, 3);
  EXPECT_EQ(Texts(res), (std::vector<std::string>{"step 2 of 2", "with a second line",
                                                  "end: code 200, msg done"}));
  EXPECT_EQ(res.Content.ToLineNum, 5);
  EXPECT_FALSE(res.Content.IsEnd) << "the report has not been answered yet";

  res = WaitEnd(*e, 77);  // the admin client gives up on the silent admin
  EXPECT_TRUE(res.Content.IsEnd);
  EXPECT_EQ(res.Content.ToLineNum, 5);
  const std::string whole = res.Content.LogContent;

  // A new executor on the same directory (a restart) serves the same log.
  auto again = Make({LogDir(dir_.path() + "/")});
  res = Query(*again, 77);
  EXPECT_EQ(res.Content.LogContent, whole);
  EXPECT_TRUE(res.Content.IsEnd);
}

// The same over the executor's own HTTP server, with the access token.
TEST_F(FileLogTest, OverHttp) {
  auto e = Make({LogDir(dir_.path()), AccessToken("tok")});
  e->RegTask("t", [](const Context& c, const RunReq& p) {
    c.Logf("got %s", {p.ExecutorParams});
    return std::string("ok");
  });
  std::thread runner([e] { e->Run(); });
  struct Stop {  // on every way out, failed assertions included
    std::shared_ptr<internal::executor> e;
    std::thread& runner;
    ~Stop() {
      e->TEST_Stop();
      runner.join();
    }
  } stop{e, runner};
  uint16_t port = e->TEST_WaitServing(std::chrono::seconds(10));
  auto post = [&](const std::string& target, const std::string& body) {
    HttpClient c;
    EXPECT_TRUE(c.Connect(port)) << c.error();
    return c.RoundTrip({.method = "POST", .target = target, .headers = {{"ORVANE-ACCESS-TOKEN", "tok"}},
                        .body = body});
  };
  ASSERT_NE(port, 0);
  HttpReply reply = post("/run", RunOf(8, 88));
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, kGeneral);
  const std::string query = R"({"logDateTim":)" + std::to_string(date_ms_) + R"(,"logId":88,"fromLineNum":2})";
  LogRes res;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !res.Content.IsEnd && std::chrono::steady_clock::now() < until;) {
    reply = post("/log", query);
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    ASSERT_TRUE(internal::Decode(reply.body, res).ok()) << reply.body;
  }
  EXPECT_EQ(Texts(res), (std::vector<std::string>{"got p=1", "end: code 200, msg ok"}));
  EXPECT_EQ(res.Content.FromLineNum, 2);
  EXPECT_EQ(res.Content.ToLineNum, 3);
  EXPECT_TRUE(res.Content.IsEnd);
}

TEST_F(FileLogTest, FaultsAndCommandsInTheLog) {
  auto e = Make({LogDir(dir_.path())});
  e->RegTask("panic", [](const Context&, const RunReq&) -> std::string {
    throw std::runtime_error("bad 100%");
  });
  e->RegTask("cmd", CommandTask({"sh", "-c", "echo out; echo err >&2; exit 2"}));
  ASSERT_EQ(Run(*e, RunOf(1, 10, "panic")), kGeneral);
  ASSERT_EQ(Run(*e, RunOf(2, 20, "cmd")), kGeneral);

  std::vector<std::string> panic = Texts(WaitEnd(*e, 10));
  EXPECT_EQ(panic, (std::vector<std::string>{"start: job 1, handler panic, params p=1",
                                             "panic: bad 100%",
                                             "end: code 500, msg task panic:bad 100%"}));
  std::vector<std::string> cmd = Texts(WaitEnd(*e, 20));
  ASSERT_EQ(cmd.size(), 6u) << ::testing::PrintToString(cmd);
  EXPECT_EQ(cmd[1].rfind("command started: sh, pid ", 0), 0u) << cmd[1];
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "out"), 1);
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "err"), 1);
  EXPECT_EQ(cmd[4], "command ended: exit status 2");
  EXPECT_EQ(cmd[5], "end: code 500, msg exit status 2");

  ASSERT_TRUE(WaitCallbacks(2));
  for (const auto& cb : Callbacks()) {
    SCOPED_TRACE(cb.body);
    if (cb.body.find(R"("logId":20)") == std::string::npos) continue;
    // A failing command is a plain failure, not a fault.
    EXPECT_NE(cb.body.find(R"("executeResult":{"code":500,"msg":"exit status 2"})"), std::string::npos);
  }
  EXPECT_EQ(log_->Count(false, "任务ID[2]"), 0u) << "no panic line for a command's failure";
}

TEST_F(FileLogTest, WhoAnswersLogQueries) {
  // No LogDir: the default answer, and nothing on disk.
  auto plain = Make();
  plain->RegTask("t", [](const Context& c, const RunReq&) {
    c.Log("dropped");
    return std::string("ok");
  });
  ASSERT_EQ(Run(*plain, RunOf(1, 5)), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Query(*plain, 5).Content.ToLineNum, 2);  // the default answer's fixed value

  // LogDir with a handler installed: the handler answers.
  auto handled = Make({LogDir(dir_.path())});
  handled->LogHandler([](const LogReq& q) -> std::optional<LogRes> {
    LogRes r;
    r.Code = 200;
    r.Content = {q.FromLineNum, 99, "mine", true};
    return r;
  });
  EXPECT_EQ(Query(*handled, 5).Content.LogContent, "mine");

  // LogDir alone: a log never written is answered with 500.
  auto files = Make({LogDir(dir_.path())});
  LogRes res = Query(*files, 5);
  EXPECT_EQ(res.Code, 500);
  EXPECT_EQ(res.Msg, "log not found");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(FileLogTest, AnUnwritableDirectoryCostsTheRunNothing) {
  WriteFile(dir_ / "file", "x");
  auto e = Make({LogDir(dir_ / "file")});
  e->RegTask("t", [](const Context& c, const RunReq&) {
    c.Log("lost");
    return std::string("ok");
  });
  ASSERT_EQ(Run(*e, RunOf(1, 5)), kGeneral);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(Callbacks()[0].body,
            R"([{"logId":5,"logDateTim":)" + std::to_string(date_ms_) +
                R"(,"executeResult":{"code":200,"msg":"ok"}}])");
  EXPECT_EQ(log_->Count(true, "run log open "), 1u);
}

// Whoever can write to LogDir may plant links and pipes where run logs will
// go: the executor neither writes through them nor serves what they point
// to, and no run or query waits on them. Each costs its run the log, and
// one Error line.
TEST_F(FileLogTest, PlantedLinksAndPipesAreNotFollowed) {
  TempDir elsewhere;
  const std::string precious = elsewhere / "precious";
  WriteFile(precious, "precious\n");
  struct Row {
    const char* name;
    int64_t log_id;
    std::function<int(const std::string&)> plant;
  } rows[] = {
      {"link to a file", 31, [&](const std::string& at) { return ::symlink(precious.c_str(), at.c_str()); }},
      {"link to nothing yet", 32,
       [&](const std::string& at) { return ::symlink((elsewhere / "made").c_str(), at.c_str()); }},
      {"pipe", 33, [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
  };
  auto e = Make({LogDir(dir_.path())});
  e->RegTask("t", [](const Context& c, const RunReq&) {
    c.Log("a line");
    return std::string("ok");
  });
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string at = internal::RunLogPath(dir_.path(), r.log_id, date_ms_, std::time(nullptr));
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(r.plant(at), 0);
    ASSERT_EQ(Run(*e, RunOf(r.log_id, r.log_id)), kGeneral);
    ASSERT_TRUE(WaitCallbacks(++n));
    EXPECT_NE(Callbacks().back().body.find(R"("executeResult":{"code":200,"msg":"ok"})"),
              std::string::npos);
    LogRes res = Query(*e, r.log_id);
    EXPECT_EQ(res.Content.LogContent.find("precious"), std::string::npos);
    EXPECT_EQ(res.Content.LogContent.find("a line"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(precious), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "made"));
  EXPECT_EQ(log_->Count(true, "run log open "), std::size(rows));
}

}  // namespace
}  // namespace orvane::testing
