// The stop sequence with a drain: the registration goes first, the runs in
// progress finish (or are cancelled at the bound) and are reported, "/run"
// is refused meanwhile, and a second stop signal ends the wait at once.
// Without a drain bound the stop is as quick as ever.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "support/served_fixture.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DrainTest : public ServedFixture {
 protected:
  // Whether the admin received `body` as a report.
  bool Reported(const std::string& body) const {
    const auto reqs = Callbacks();
    return std::any_of(reqs.begin(), reqs.end(),
                       [&](const RecordedRequest& r) { return r.body == body; });
  }
  bool WaitReported(const std::string& body) const {
    return WaitUntil([&] { return Reported(body); });
  }
};

TEST_F(DrainTest, RunsThatFinishInsideTheBoundAreReportedAfterTheRemoval) {
  Serve({DrainTimeout(seconds(60))});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 1, kPrompt));
  EXPECT_EQ(StartRun(1, "gate").body, kGeneral);
  EXPECT_EQ(StartRun(2, "gate").body, kGeneral);
  EXPECT_EQ(StartRun(3, "ctx").body, kGeneral);
  ASSERT_TRUE(gate_->WaitArrived(2));

  e_->TEST_Stop();
  ASSERT_TRUE(admin_->WaitForRequests("/api/registryRemove", 1, kPrompt));
  EXPECT_EQ(log_->WaitFor(false, "Draining: "),
            "Draining: 3 runs in progress, waiting up to 60000 ms");

  // Meanwhile "/run" is refused and "/kill" and "/log" are served.
  HttpReply refused = StartRun(4, "quick");
  EXPECT_EQ(refused.body, Report(4, 500, "The executor is stopping")) << refused.Describe();
  EXPECT_EQ(log_->WaitFor(true, "run of job 4"),
            "run of job 4 refused, the executor is stopping: quick");
  EXPECT_EQ(KillRun(3).body, kGeneral);
  EXPECT_TRUE(WaitReported(Report(3, 200, "cancelled")));
  HttpReply log_reply = Request("/log", R"({"logId":1,"fromLineNum":1})");
  EXPECT_NE(log_reply.body.find(R"("code":200)"), std::string::npos) << log_reply.Describe();
  // The registration loop has ended: nothing registers the executor again
  // while it drains. It is watched for three of its intervals, in which a
  // live loop would register once or more.
  const auto kQuietPeriod = 3 * Fast().registry_interval;
  const size_t registered = admin_->RequestsEndingWith("/api/registry").size();
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(admin_->RequestsEndingWith("/api/registry").size(), registered);
  EXPECT_FALSE(Returned());

  gate_->Open();
  ASSERT_TRUE(Returned(kPrompt));
  EXPECT_FALSE(run_.get());
  EXPECT_EQ(log_->WaitFor(false, "Drain ended"),
            "Drain ended (every run finished): 3 finished, 0 cancelled, 0 still running");
  EXPECT_TRUE(WaitReported(Report(1, 200, "through")));
  EXPECT_TRUE(WaitReported(Report(2, 200, "through")));
  EXPECT_FALSE(Reported(Report(4, 200, "done 4")));

  const auto removal = admin_->RequestsEndingWith("/api/registryRemove");
  ASSERT_EQ(removal.size(), 1u);
  for (const RecordedRequest& r : admin_->RequestsEndingWith("/api/registry")) {
    EXPECT_LT(r.at, removal[0].at) << "registered again during the drain";
  }
  for (const RecordedRequest& r : Callbacks()) {
    EXPECT_GT(r.at, removal[0].at) << "reported before the removal: " << r.body;
  }
}

// At the bound the runs left are cancelled through their contexts and get a
// grace to report; one that ignores its context is left running, and still
// reported when it ends.
TEST_F(DrainTest, RunsStillGoingAtTheBoundAreCancelled) {
  struct Row {
    const char* handler;
    const char* end_line;
    const char* report;
  } rows[] = {
      {"ctx", "Drain ended (time limit): 0 finished, 1 cancelled, 0 still running", "cancelled"},
      {"gate", "Drain ended (time limit): 0 finished, 1 cancelled, 1 still running", "through"},
  };
  internal::Tuning tuning = Fast();
  tuning.drain_grace = milliseconds(300);
  int64_t job = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handler);
    gate_ = std::make_shared<Gate>();
    Serve({DrainTimeout(milliseconds(300))}, tuning);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(StartRun(job, row.handler).body, kGeneral);
    ASSERT_TRUE(WaitUntil([&] { return e_->TEST_runList().Exists(std::to_string(job)); }));

    const auto stopped = Clock::now();
    e_->TEST_Stop();
    ASSERT_TRUE(Returned(kPrompt));
    EXPECT_GE(Clock::now() - stopped, milliseconds(300));  // not before the bound
    EXPECT_EQ(log_->WaitFor(false, "Drain ended"), row.end_line);
    gate_->Open();
    EXPECT_TRUE(WaitReported(Report(job, 200, row.report)));

    log_->Clear();
    run_ = {};
    ++job;
  }
}

// Operators expect a second Ctrl-C to cut the wait short; here the second
// stop is a real SIGTERM, which goes through the signal relay.
TEST_F(DrainTest, ASecondStopSignalEndsTheDrainAtOnce) {
  Serve({DrainTimeout(seconds(600))});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(StartRun(1, "ctx").body, kGeneral);
  EXPECT_EQ(StartRun(2, "gate").body, kGeneral);
  ASSERT_TRUE(gate_->WaitArrived(1));

  e_->TEST_Stop();
  ASSERT_FALSE(log_->WaitFor(false, "Draining: 2 runs in progress").empty());
  EXPECT_FALSE(Returned(milliseconds(100)));
  const auto second = Clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(Returned(kPrompt));
  EXPECT_LT(Clock::now() - second, kPrompt);
  EXPECT_EQ(log_->WaitFor(false, "Drain ended")
                .rfind("Drain ended (second stop signal): 0 finished, 2 cancelled", 0),
            0u);
  EXPECT_TRUE(WaitReported(Report(1, 200, "cancelled")));
}

// With no drain bound a stop is as before: Run returns once the
// registration is removed, leaving the runs in progress alone, and the
// executor's port goes on accepting runs.
TEST_F(DrainTest, WithoutABoundTheStopDoesNotWait) {
  Serve({});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(StartRun(1, "ctx").body, kGeneral);
  ASSERT_TRUE(WaitUntil([&] { return e_->TEST_runList().Exists("1"); }));
  e_->TEST_Stop();
  ASSERT_TRUE(Returned(kPrompt));
  EXPECT_TRUE(admin_->WaitForRequests("/api/registryRemove", 1, kPrompt));
  EXPECT_EQ(log_->Count(false, "Draining"), 0u);
  auto run = e_->TEST_runList().Get("1");
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->Ext.Done());
  EXPECT_EQ(StartRun(2, "quick").body, kGeneral);
  EXPECT_EQ(KillRun(1).body, kGeneral);
  EXPECT_TRUE(WaitReported(Report(1, 200, "cancelled")));
  EXPECT_TRUE(WaitReported(Report(2, 200, "done 2")));
}

}  // namespace
}  // namespace orvane::testing
