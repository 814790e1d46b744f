// Commands end with the executor: at once without a drain, after the drain
// with one, SIGKILL after their grace (or at once from a second stop), and
// their runs are still reported.
#include <signal.h>

#include <fstream>

#include "support/child_process.h"
#include "support/served_fixture.h"
#include "orvane/command.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CommandStopTest : public ServedFixture {};

TEST_F(CommandStopTest, CommandsEndBeforeRunReturns) {
  internal::Tuning short_grace = Fast();
  // Shorter than the command's grace: the drain alone would end with the
  // command still running.
  short_grace.drain_grace = milliseconds(300);
  struct Row {
    const char* name;
    std::vector<Option> opts;
    internal::Tuning tuning;
    // Before the pid is written, so that the stop's signals find it set.
    const char* prelude;
    const char* report;
  } rows[] = {
      {"no drain", {}, Fast(), "", "killed by signal 15 (SIGTERM)"},
      {"no drain, TERM ignored",
       {},
       Fast(),
       "trap '' TERM; ",
       "killed by signal 9 (SIGKILL)"},
      {"drain ends at its bound",
       {DrainTimeout(milliseconds(300))},
       short_grace,
       "trap '' TERM; ",
       "killed by signal 9 (SIGKILL)"},
  };
  int64_t job = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    const std::string pid_file = tmp / "pid";
    Serve(r.opts, r.tuning);
    ASSERT_FALSE(HasFatalFailure());
    const std::string script = r.prelude + ("echo $$ > " + pid_file) + "; exec sleep 300";
    e_->RegTask("cmd", CommandTask({"sh", "-c", script}, {.grace = seconds(1)}));
    EXPECT_EQ(StartRun(job, "cmd").body, kGeneral);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(pid_file).find('\n') != std::string::npos; }));
    const pid_t pid = std::stoi(ReadFile(pid_file));

    e_->TEST_Stop();
    ASSERT_TRUE(Returned(kPrompt + seconds(10)));
    // Ended before Run returned: nothing is left to end it later.
    EXPECT_TRUE(Gone(pid)) << "outlived the executor";
    EXPECT_EQ(log_->WaitFor(false, "Commands ended at stop"), "Commands ended at stop: 1");
    EXPECT_TRUE(admin_->WaitForRequests("/api/callback", job, kPrompt));
    const auto reports = Callbacks();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const RecordedRequest& q) {
      return q.body == Report(job, 500, r.report);
    })) << r.report;

    if (!Gone(pid)) ::kill(pid, SIGKILL);
    log_->Clear();
    run_ = {};
    ++job;
  }
}

// A command that ignores SIGTERM, with a long grace: a second stop while
// the stop waits out that grace (or while the drain waits for its run)
// SIGKILLs it at once, and Run returns within a second of it, the run
// reported. Without a drain the grace is waited out in the removal, where
// only an application that asks for it has a second stop cut.
TEST_F(CommandStopTest, SecondStopKillsCommandsAtOnce) {
  struct Row {
    const char* name;
    std::vector<Option> opts;
  } rows[] = {
      {"no drain: the grace cut short", {SecondStopCuts(true)}},
      {"drain: cut short, then no grace", {DrainTimeout(seconds(30))}},
  };
  int64_t job = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    const std::string pid_file = tmp / "pid";
    Serve(r.opts);
    ASSERT_FALSE(HasFatalFailure());
    e_->RegTask("cmd", CommandTask({"sh", "-c", "trap '' TERM; echo $$ > " + pid_file + "; exec sleep 300"},
                                   {.grace = seconds(30)}));
    EXPECT_EQ(StartRun(job, "cmd").body, kGeneral);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(pid_file).find('\n') != std::string::npos; }));
    const pid_t pid = std::stoi(ReadFile(pid_file));

    e_->TEST_Stop();
    // Held by the command (its grace, or the drain): still there a while on.
    EXPECT_FALSE(Returned(milliseconds(300)));
    EXPECT_FALSE(Gone(pid));
    const auto second = Clock::now();
    e_->TEST_Stop();
    ASSERT_TRUE(Returned(kPrompt));
    const auto took = Clock::now() - second;
    EXPECT_LT(took, seconds(1)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_TRUE(Gone(pid)) << "outlived the executor";
    EXPECT_EQ(log_->WaitFor(false, "Commands ended at stop"), "Commands ended at stop: 1");
    // Reported: sent, or (the second stop ending the flush before it went
    // out) named as undelivered.
    const std::string report = Report(job, 500, "killed by signal 9 (SIGKILL)");
    const std::string named = "callback undelivered at stop: 1 reports: logId " + std::to_string(job);
    EXPECT_TRUE(WaitUntil([&] {
      const auto reports = Callbacks();
      return log_->Has(true, named) ||
             std::any_of(reports.begin(), reports.end(),
                         [&](const RecordedRequest& q) { return q.body == report; });
    }));

    if (!Gone(pid)) ::kill(pid, SIGKILL);
    log_->Clear();
    run_ = {};
    ++job;
  }
}

}  // namespace
}  // namespace orvane::testing
