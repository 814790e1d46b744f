// The executor against an admin that is down, refuses connections, never
// answers, answers slowly or answers rubbish. Throughout, the executor keeps
// serving, every run leaves the run list, registration goes on at its
// interval, and a stop (removal included) ends within the admin client's
// bound.

#include <algorithm>
#include <thread>

#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/reserved_port.h"
#include "support/run_body.h"
#include "support/sync.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long anything that does not wait for the admin may take: generous, for
// sanitizer builds on a loaded machine.
constexpr auto kPrompt = seconds(5);

ClientRequest Post(std::string target, std::string body) {
  return {.method = "POST", .target = std::move(target), .body = std::move(body)};
}

class AdminFaultsTest : public ExecutorFixture {
 protected:
  void TearDown() override {
    if (runner_.joinable()) {
      e_->TEST_Stop();
      runner_.join();
    }
    ExecutorFixture::TearDown();
  }

  // An executor for the admin at `url` that registers at the Fast()
  // interval, served by Run() on a thread of its own.
  void Serve(const std::string& url) {
    e_ = Make({ServerAddr(url)}, Fast(), /*keep_registering=*/true);
    e_->RegTask("quick",
                [](const Context&, const RunReq& p) { return "done " + std::to_string(p.JobID); });
    e_->RegTask("wait", [](const Context& c, const RunReq&) {
      c.Wait();
      return std::string("stopped");
    });
    runner_ = std::thread([this] { run_result_ = e_->Run(); });
    port_ = e_->TEST_WaitServing(seconds(10));
    ASSERT_NE(port_, 0);
  }

  // Stops Run as a signal would; returns how long until Run returned.
  Clock::duration Stop() {
    const auto start = Clock::now();
    e_->TEST_Stop();
    runner_.join();
    EXPECT_FALSE(run_result_);
    return Clock::now() - start;
  }

  // Runs `job` of the quick task over HTTP; the reply comes at once.
  void StartQuick(int64_t job, int64_t log_id) {
    HttpClient client(kPrompt);
    ASSERT_TRUE(client.Connect(port_)) << client.error();
    HttpReply reply = client.RoundTrip(Post("/run", RunBody{.job = job, .handler = "quick", .log_id = log_id}.Json()));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
  }

  // The executor answers a run, a kill and a log query at once, whatever the
  // admin is doing meanwhile.
  void ExpectServing() {
    HttpClient client(kPrompt);
    ASSERT_TRUE(client.Connect(port_)) << client.error();
    const auto start = Clock::now();
    const int64_t job = next_job_++;
    HttpReply reply = client.RoundTrip(Post("/run", SimpleRun(job, "wait")));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
    reply = client.RoundTrip(Post("/kill", R"({"jobId":)" + std::to_string(job) + "}"));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
    reply = client.RoundTrip(Post("/log", R"({"logId":1,"fromLineNum":1})"));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_NE(reply.body.find(R"("code":200)"), std::string::npos) << reply.body;
    EXPECT_LT(Clock::now() - start, kPrompt);
  }

  // Waits until at least `n` Error lines start with `prefix`.
  bool WaitErrorLines(std::string_view prefix, size_t n, Clock::duration timeout) const {
    return WaitUntil([&] { return log_->Count(true, prefix) >= n; }, timeout);
  }

  // The gaps between the registrations that `admin` received are the
  // interval, or the length of one attempt when that is longer. A time of
  // arrival is the attempt's start plus a delivery delay that a loaded
  // machine stretches, so one gap may come out short by what the attempt
  // before it was late; a registration that does not wait (a retry at once,
  // a second timer) makes a gap of half the pace or less.
  static void ExpectRegistrationPace(const FakeAdmin& admin, milliseconds attempt) {
    const auto reqs = admin.RequestsEndingWith("/api/registry");
    const milliseconds pace = std::max(Fast().registry_interval, attempt);
    for (size_t i = 1; i < reqs.size(); ++i) {
      SCOPED_TRACE("registration " + std::to_string(i));
      EXPECT_GT(reqs[i].at - reqs[i - 1].at, pace / 2);
      EXPECT_LT(reqs[i].at - reqs[i - 1].at, pace + milliseconds(1500));
    }
  }

  std::shared_ptr<internal::executor> e_;
  std::thread runner_;
  std::error_code run_result_;
  uint16_t port_ = 0;
  int64_t next_job_ = 1000;
};

// The admin is down when the executor starts, comes up, goes down and comes
// back: registration retries at its interval all along, runs made while it
// is down are freed all the same, and runs made once it is back are
// reported, over fresh connections in place of the dead pooled ones.
TEST_F(AdminFaultsTest, AdminDownAtStartThenBack) {
  // Held for the whole test: while the admin is down nobody else may take
  // its port (see ReservedPort).
  const ReservedPort reserved;
  const uint16_t admin_port = reserved.port();
  ASSERT_NE(admin_port, 0);
  const std::string url = reserved.BaseUrl();
  Serve(url);
  ASSERT_FALSE(HasFatalFailure());

  int64_t job = 1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Down: every attempt fails at once and the next follows at the interval.
    log_->Clear();
    ASSERT_TRUE(WaitErrorLines("执行器注册失败1:Post \"" + url + "/api/registry\": ", 3, kPrompt));
    StartQuick(job, job);
    EXPECT_TRUE(WaitErrorLines("callback err : Post \"" + url + "/api/callback\": ", 1, kPrompt));
    EXPECT_TRUE(WaitGone(*e_, std::to_string(job)));
    ++job;
    ExpectServing();

    // Up again, on the same port.
    FakeAdmin admin(admin_port);
    ASSERT_TRUE(admin.WaitForRequests("/api/registry", 3, kPrompt));
    ExpectRegistrationPace(admin, milliseconds(0));
    StartQuick(job, job);
    // Its report, among those of the runs made to probe the executor.
    const std::string report = R"([{"logId":)" + std::to_string(job) +
                               R"(,"logDateTim":0,"executeResult":{"code":200,"msg":"done )" +
                               std::to_string(job) + R"("}}])";
    auto reported = [&] {
      const auto reqs = admin.RequestsEndingWith("/api/callback");
      return std::count_if(reqs.begin(), reqs.end(),
                           [&](const RecordedRequest& r) { return r.body == report; });
    };
    WaitUntil([&] { return reported() > 0; });
    EXPECT_EQ(reported(), 1);
    EXPECT_TRUE(WaitGone(*e_, std::to_string(job)));
    ++job;
    ExpectServing();
    if (round == 1) {
      EXPECT_LT(Stop(), kPrompt);
      EXPECT_EQ(admin.RequestsEndingWith("/api/registryRemove").size(), 1u);
    }
    // Down again: the admin's destructor closes its port.
  }
}

// An admin that reads a report and drops the connection without answering
// (it crashed, or a proxy in between gave up) may have acted on the report:
// the report is not sent again, even over a kept connection, where a
// client's usual move is to assume the connection had gone stale and
// re-send. The run is freed all the same.
TEST_F(AdminFaultsTest, ReportIsNotSentAgainAfterTheAdminDropsTheConnection) {
  Serve(admin_->BaseUrl());
  ASSERT_FALSE(HasFatalFailure());
  // No registration competes for the kept connection below.
  ASSERT_NE(log_->WaitFor(false, "执行器注册成功:"), "");
  e_->TEST_StopRegistry();
  admin_->SetAnswer("/api/callback", {.mode = Answer::Mode::kClose});
  for (int64_t job = 1; job <= 3; ++job) {
    SCOPED_TRACE(job);
    // An exchange answered in full leaves its connection kept for the report.
    e_->registryRemove();
    StartQuick(job, job);
    EXPECT_TRUE(WaitGone(*e_, std::to_string(job)));
    EXPECT_EQ(admin_->RequestsEndingWith("/api/callback").size(), size_t(job));
  }
  EXPECT_EQ(log_->Count(true, "callback err : "), 3u);
}

TEST_F(AdminFaultsTest, FaultyAnswers) {
  const internal::Tuning bounds = Fast();
  const std::string huge = R"({"code":200,"msg":")" + std::string(2 << 20, 'x') + R"("})";
  struct Row {
    std::string name;
    Answer answer;
    bool down = false;  // nothing listens: connections are refused
    // How long one exchange takes: the registrations follow each other at
    // this pace when it is longer than the interval.
    milliseconds attempt{0};
  } rows[] = {
      {.name = "refuses connections", .answer = {}, .down = true},
      {.name = "closes without answering", .answer = {.mode = Answer::Mode::kClose}},
      {.name = "never answers",
       .answer = {.mode = Answer::Mode::kSilent},
       .attempt = bounds.admin_overall_bound},
      {.name = "stalls in the body",
       .answer = {.mode = Answer::Mode::kStall, .body = R"({"code":2)"},
       .attempt = bounds.admin_overall_bound},
      {.name = "answers slowly",
       .answer = {.delay = milliseconds(500)},
       .attempt = milliseconds(500)},
      {.name = "HTML",
       .answer = {.status = 502,
                  .body = "<html><body>Bad gateway</body></html>",
                  .content_type = "text/html"}},
      {.name = "null", .answer = {.body = "null"}},
      {.name = "huge body", .answer = {.body = huge}},
      {.name = "cut off", .answer = {.mode = Answer::Mode::kCutOff, .body = R"({"code":200,"m)"}},
      {.name = "404", .answer = {.status = 404, .body = "404 page not found", .content_type = ""}},
      {.name = "500", .answer = {.status = 500, .body = R"({"code":500,"msg":"boom"})"}},
      {.name = "closes after each answer", .answer = {.close_after = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->Clear();
    admin_ = std::make_unique<FakeAdmin>();
    admin_->SetDefaultAnswer(row.answer);
    const std::string url = admin_->BaseUrl();
    if (row.down) admin_->Stop();
    Serve(url);
    ASSERT_FALSE(HasFatalFailure());

    // Runs whose reports go to the faulty admin, while the executor serves.
    constexpr int kRuns = 3;
    for (int64_t job = 1; job <= kRuns; ++job) StartQuick(job, job);
    ExpectServing();
    for (int64_t job = 1; job <= kRuns; ++job) {
      EXPECT_TRUE(WaitGone(*e_, std::to_string(job), row.attempt + kPrompt)) << job;
    }

    // Registration goes on at its interval.
    if (row.down) {
      EXPECT_TRUE(WaitErrorLines("执行器注册失败1:", 3, kPrompt));
    } else {
      // Three at the interval; two when each attempt runs into the bound.
      const size_t registrations = row.attempt > Fast().registry_interval ? 2 : 3;
      EXPECT_TRUE(admin_->WaitForRequests("/api/registry", registrations, row.attempt + kPrompt));
      EXPECT_GE(admin_->RequestsEndingWith("/api/callback").size(), size_t{kRuns});
      ExpectRegistrationPace(*admin_, row.attempt);
    }
    ExpectServing();

    // The stop waits for the removal, which the client's bound ends.
    EXPECT_LT(Stop(), bounds.admin_overall_bound + seconds(2));
    if (!row.down) {
      EXPECT_EQ(admin_->RequestsEndingWith("/api/registryRemove").size(), 1u);
    }
    e_->TEST_StopRegistry();
    EXPECT_EQ(e_->TEST_runList().Len(), 0u);
  }
}

}  // namespace
}  // namespace orvane::testing
