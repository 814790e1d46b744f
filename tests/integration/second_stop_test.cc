// A second stop during a slow removal: dropped by default (the removal
// runs its course and succeeds), cutting the stop short within a second
// with SecondStopCuts(true). The second stop is a real signal through the
// relay or a stop request.
#include <signal.h>
#include <unistd.h>

#include "support/served_fixture.h"

namespace orvane::testing {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SecondStopTest : public ServedFixture {
 protected:
  // The removal is bounded only by the admin: long enough for any row.
  static internal::Tuning PatientRemoval() {
    internal::Tuning t = Fast();
    t.admin_connect_bound = seconds(30);
    t.admin_overall_bound = seconds(30);
    return t;
  }

  // Hands in the second stop: 0 as a stop request, else the signal.
  void SecondStop(int sig) {
    if (sig == 0) {
      e_->TEST_Stop();
    } else {
      ASSERT_EQ(::kill(::getpid(), sig), 0);
    }
  }
};

TEST_F(SecondStopTest, DuringTheRemovalItChangesNothingUnlessAsked) {
  // How long the admin takes to answer the removal when it answers: the
  // second stop comes at its start, so a removal it cut would end long
  // before.
  constexpr milliseconds kSlowAnswer{2000};
  struct Row {
    const char* name;
    int sig;  // 0: a stop request
    bool cuts;
  } rows[] = {
      {"SIGINT, by default", SIGINT, false},
      {"SIGQUIT, by default", SIGQUIT, false},
      {"SIGTERM, by default", SIGTERM, false},
      {"a request, by default", 0, false},
      {"SIGINT, asked to cut", SIGINT, true},
      {"a request, asked to cut", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    admin_ = std::make_unique<FakeAdmin>();
    // Asked to cut, the admin never answers: only the cut ends the removal.
    admin_->SetAnswer("/api/registryRemove", row.cuts ? Answer{.mode = Answer::Mode::kSilent}
                                                      : Answer{.delay = kSlowAnswer});
    std::vector<Option> opts;
    if (row.cuts) opts.push_back(SecondStopCuts(true));
    Serve(opts, PatientRemoval());
    ASSERT_FALSE(HasFatalFailure());

    e_->TEST_Stop();
    ASSERT_TRUE(admin_->WaitForRequests("/api/registryRemove", 1, kPrompt));
    const auto second = Clock::now();
    SecondStop(row.sig);
    ASSERT_FALSE(HasFatalFailure());
    if (row.cuts) {
      ASSERT_TRUE(Returned(kPrompt));
      const auto took = Clock::now() - second;
      EXPECT_LT(took, seconds(1)) << duration_cast<milliseconds>(took).count() << " ms";
      EXPECT_NE(log_->WaitFor(true, "执行器摘除失败:").find("aborted"), std::string::npos);
      EXPECT_EQ(e_->TEST_stopPhase(), internal::StopPhase::kDone);
    } else {
      ASSERT_TRUE(Returned(kPrompt));
      // Not before the admin answered, and the removal went through.
      const auto removal_at = admin_->RequestsEndingWith("/api/registryRemove")[0].at;
      EXPECT_GE(Clock::now() - removal_at, kSlowAnswer - milliseconds(100));
      EXPECT_EQ(log_->Count(false, "执行器摘除成功:"), 1u);
      EXPECT_EQ(log_->Count(true, "执行器摘除失败"), 0u);
    }
    EXPECT_EQ(admin_->RequestsEndingWith("/api/registryRemove").size(), 1u);

    log_->Clear();
    run_ = {};
  }
}

// Dropped in the removal, a second stop is not kept for later either: the
// flush after it still waits for the report that the admin is slow to take.
TEST_F(SecondStopTest, ADroppedStopDoesNotCutTheFlush) {
  // The report's answer comes well after the removal's, so the flush has
  // it to wait for.
  admin_->SetAnswer("/api/registryRemove", {.delay = milliseconds(1000)});
  admin_->SetAnswer("/api/callback", {.delay = milliseconds(3000)});
  Serve({StopFlush(seconds(20))}, PatientRemoval());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(StartRun(1, "quick").body, kGeneral);
  ASSERT_TRUE(admin_->WaitForRequests("/api/callback", 1, kPrompt));

  e_->TEST_Stop();
  ASSERT_TRUE(admin_->WaitForRequests("/api/registryRemove", 1, kPrompt));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(Returned(kPrompt));
  EXPECT_EQ(log_->Count(false, "执行器摘除成功:"), 1u);
  EXPECT_EQ(log_->Count(true, "callback undelivered at stop"), 0u);
  EXPECT_EQ(log_->Count(false, "任务回调成功:"), 1u);
}

}  // namespace
}  // namespace orvane::testing
