// Registration with the admin, the removal, and Run's start and stop.
#include <thread>

#include "support/executor_fixture.h"
#include "support/sync.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;

// The host is empty because the tests that expect this body set a blank ExecutorIp. Registration
// and removal send the same body.
constexpr const char* kBody =
    R"({"registryGroup":"EXECUTOR","registryKey":"tarvo-jobs","registryValue":"http://:9998"})";

// Adds an executor whose registration loop is left running, for the tests that watch the loop;
// those that need only the removal or Run call Make themselves.
class RegistryTest : public ExecutorFixture {
 protected:
  std::shared_ptr<internal::executor> MakeRegistering() {
    return Make({ExecutorIp(""), ExecutorPort("9998"), RegistryKey("tarvo-jobs")}, Fast(),
                /*keep_registering=*/true);
  }
};

TEST_F(RegistryTest, RegistersAtOnceThenEveryInterval) {
  // Taken before the executor is made, so the bound on the first arrival covers its construction
  // too.
  auto start = std::chrono::steady_clock::now();
  auto e = MakeRegistering();
  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 3, std::chrono::seconds(10)));
  auto reqs = admin_->RequestsEndingWith("/api/registry");
  EXPECT_LT(reqs[0].at - start, milliseconds(250));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    // The double slash is expected: the admin address and the path are joined as they are, with no
    // slash trimmed.
    EXPECT_EQ(reqs[i].target, "/orvane-admin//api/registry");
    EXPECT_EQ(reqs[i].body, kBody);
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_TRUE(reqs[i].HasHeader("ORVANE-ACCESS-TOKEN"));
    if (i > 0) {
      // Short by at most what the arrival before it was late; a
      // registration that does not wait makes a gap of half or less.
      EXPECT_GT(reqs[i].at - reqs[i - 1].at, milliseconds(150));
      EXPECT_LT(reqs[i].at - reqs[i - 1].at, milliseconds(900));
    }
  }
  EXPECT_TRUE(log_->Has(false, R"(执行器注册成功:{"code":200,"msg":""})"));
}

TEST_F(RegistryTest, AnswersFromTheAdmin) {
  // The code in the body decides, not the HTTP status: HTTP 500 with code 200 succeeds, HTTP 200
  // with code 500 fails, and "200" as text is no match. The digit in a failure line tells how far
  // the attempt got: 1 for no answer, 2 for an answer cut off, 3 for a whole answer that was not
  // accepted.
  struct Row {
    const char* name;
    Answer answer;
    bool error;
    std::string line;  // exact, or a prefix when it ends in ':'
  } rows[] = {
      {"code 200", {Answer::Mode::kNormal, 200, R"({"code":200,"msg":null})"}, false,
       R"(执行器注册成功:{"code":200,"msg":null})"},
      {"code 200, HTTP 500", {Answer::Mode::kNormal, 500, R"({"code":200})"}, false,
       R"(执行器注册成功:{"code":200})"},
      {"code 500", {Answer::Mode::kNormal, 200, R"({"code":500,"msg":"bad"})"}, true,
       R"(执行器注册失败3:{"code":500,"msg":"bad"})"},
      {"html", {Answer::Mode::kNormal, 502, "<html><body>Bad 100% gateway</body></html>", "text/html"},
       true, "执行器注册失败3:<html><body>Bad 100% gateway</body></html>"},
      {"null", {Answer::Mode::kNormal, 200, "null"}, true, "执行器注册失败3:null"},
      {"code as text", {Answer::Mode::kNormal, 200, R"({"code":"200"})"}, true,
       R"(执行器注册失败3:{"code":"200"})"},
      {"cut off", {Answer::Mode::kCutOff, 200, R"({"code":200)"}, true, "执行器注册失败2:"},
      {"closed", {Answer::Mode::kClose}, true, "执行器注册失败1:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared before the new executor is made, so that a line left by an earlier row cannot
    // satisfy this one.
    log_->Clear();
    admin_->SetAnswer("/api/registry", r.answer);
    auto e = MakeRegistering();
    bool prefix = r.line.back() == ':';
    // The 8 counts bytes, which in UTF-8 is two characters and part of a third. Waiting for so
    // short a start lets a wrong line be caught and shown by the comparison below, instead of
    // ending in a time-out.
    std::string got = log_->WaitFor(r.error, prefix ? r.line : r.line.substr(0, 8));
    if (prefix) {
      EXPECT_GT(got.size(), r.line.size()) << got;  // the error text follows
    } else {
      EXPECT_EQ(got, r.line);
    }
    // Ends this row's loop, which would otherwise go on logging into the next row.
    e->TEST_StopRegistry();
  }
}

TEST_F(RegistryTest, AdminDownIsRetriedAtTheInterval) {
  std::string url = admin_->BaseUrl();
  // Stopped before the executor is made, so even the first attempt finds nobody listening.
  admin_->Stop();
  auto e = Make({ServerAddr(url)}, Fast(), true);
  std::string line = log_->WaitFor(true, "执行器注册失败1:");
  // rfind from position 0 is a starts-with test; the system's error text follows and is left open.
  EXPECT_EQ(line.rfind("执行器注册失败1:Post \"" + url + "/api/registry\": ", 0), 0u) << line;
  WaitUntil([&] { return log_->Count(true, "执行器注册失败1:") >= 3; });
  EXPECT_GE(log_->Count(true, "执行器注册失败1:"), 3u);
}

// An attempt longer than the interval is followed at once by exactly one
// more; the timer does not fire once per missed interval.
TEST_F(RegistryTest, SlowAttemptIsFollowedByOneCatchUp) {
  Answer slow;
  slow.delay = milliseconds(1000);
  admin_->SetAnswer("/api/registry", slow);
  auto e = MakeRegistering();
  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 1, std::chrono::seconds(5)));
  // Changed once the first request is in, so only that attempt is slow and the later ones are
  // answered at once.
  admin_->SetAnswer("/api/registry", Answer{});
  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 3, std::chrono::seconds(10)));
  auto reqs = admin_->RequestsEndingWith("/api/registry");
  // The first attempt holds the loop for about 1000 ms, so the second arrives near 1000 and must
  // fall between 950 and 1250. A burst of missed ticks would show as a second gap near zero.
  auto gap1 = reqs[1].at - reqs[0].at;
  auto gap2 = reqs[2].at - reqs[1].at;
  EXPECT_GE(gap1, milliseconds(950));
  EXPECT_LT(gap1, milliseconds(1250));  // at once after the slow one
  EXPECT_GT(gap2, milliseconds(150));   // then the interval again
  EXPECT_LT(gap2, milliseconds(900));
}

TEST_F(RegistryTest, Removal) {
  // Unlike registration, any answer counts as success here, even HTTP 500 with code 500; only a
  // missing answer is an error.
  struct Row {
    const char* name;
    Answer answer;
    bool stop_admin;
    bool error;
    std::string line;
  } rows[] = {
      {"accepted", {}, false, false, R"(执行器摘除成功:{"code":200,"msg":""})"},
      {"refused still succeeds", {Answer::Mode::kNormal, 500, R"({"code":500})"}, false, false,
       R"(执行器摘除成功:{"code":500})"},
      {"silent admin, bounded", {Answer::Mode::kSilent}, false, true, "执行器摘除失败:"},
      {"admin down", {}, true, true, "执行器摘除失败:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new admin has no recorded requests, so exactly one removal can be demanded of each row.
    admin_ = std::make_unique<FakeAdmin>();
    log_->Clear();
    admin_->SetAnswer("/api/registryRemove", r.answer);
    auto e = Make({ExecutorIp(""), ExecutorPort("9998")});
    if (r.stop_admin) admin_->Stop();
    auto start = std::chrono::steady_clock::now();
    e->registryRemove();
    // The silent admin never answers, so the removal has to give up by itself within this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // (The registration loop may have made its first attempt before it stopped.)
    std::vector<std::string> lines;
    for (const std::string& l : r.error ? log_->Errors() : log_->Infos()) {
      if (l.rfind("执行器摘除", 0) == 0) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u);
    // The flag is turned round: the other log level must hold no removal line.
    EXPECT_EQ(log_->Count(!r.error, "执行器摘除"), 0u);
    EXPECT_EQ(lines[0].rfind(r.line, 0), 0u) << lines[0];
    // The silent admin is checked too: it got the request, though it gave no answer.
    if (!r.stop_admin) {
      auto reqs = admin_->RequestsEndingWith("/api/registryRemove");
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].target, "/orvane-admin//api/registryRemove");
      EXPECT_EQ(reqs[0].body, kBody);
    }
  }
}

TEST_F(RegistryTest, RunServesUntilStoppedThenRemoves) {
  auto e = Make();
  // Starts as an error, so the check at the end proves that Run returned a clear code.
  std::error_code result = std::make_error_code(std::errc::io_error);
  std::thread runner([&] { result = e->Run(); });
  uint16_t port = e->TEST_WaitServing(std::chrono::seconds(10));
  EXPECT_NE(port, 0);
  EXPECT_TRUE(log_->Has(false, "Starting server at 127.0.0.1:0"));
  e->TEST_Stop();
  // The join comes before result is read, as the runner thread writes it. It also means Run has
  // returned, so the removal must already have been sent.
  runner.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(admin_->RequestsEndingWith("/api/registryRemove").size(), 1u);
  EXPECT_EQ(log_->Count(false, "执行器摘除成功:"), 1u);
}

TEST_F(RegistryTest, UnbindableAddressIsReportedAndRunStillWaits) {
  auto first = Make();
  std::thread r1([&] { first->Run(); });
  uint16_t port = first->TEST_WaitServing(std::chrono::seconds(10));
  ASSERT_NE(port, 0);

  // The first executor holds this port until the end of the test, so the second cannot bind it.
  auto second = Make({ExecutorPort(std::to_string(port))});
  std::thread r2([&] { second->Run(); });
  // A port of 0 is how a failed listen is told apart from serving.
  EXPECT_EQ(second->TEST_WaitServing(std::chrono::seconds(10)), 0);
  std::string line = log_->WaitFor(true, "listen tcp 127.0.0.1:" + std::to_string(port) + ": ");
  EXPECT_NE(line, "");
  // Run on the second executor is ended by a stop, just as if it had served.
  second->TEST_Stop();
  r2.join();
  first->TEST_Stop();
  r1.join();
}

}  // namespace
}  // namespace orvane::testing
