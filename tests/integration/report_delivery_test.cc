// What becomes of a finished run's report when the admin is down, refuses
// for long, is slow at stop, or is gone at stop: it is tried again while it
// cannot have reached the admin, arrives once, is refused (with a line) past
// the queue's bound, is flushed by the stop, and survives a restart in the
// spool under LogDir. Throughout, the job is freed at the first attempt.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/executor_fixture.h"
#include "outbox/report_outbox.h"
#include "outbox/report_spool.h"
#include "support/reserved_port.h"
#include "support/run_body.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPrompt = seconds(10);
// How long a test watches for a report sent again, or a try that must not
// come: twice the longest pause between tries (Fast(): 400 ms), so a try
// that was still due would have been made.
constexpr auto kQuietPeriod = milliseconds(800);

// The report of a run of "quick" for `job`, as the admin receives it.
std::string QuickReport(int64_t job) {
  return R"([{"logId":)" + std::to_string(job) +
         R"(,"logDateTim":0,"executeResult":{"code":200,"msg":"done )" + std::to_string(job) +
         R"("}}])";
}

class ReportDeliveryTest : public ExecutorFixture {
 protected:
  void TearDown() override {
    for (auto& [e, runner] : served_) {
      if (runner.joinable()) {
        e->TEST_Stop();
        runner.join();
      }
    }
    ExecutorFixture::TearDown();
  }

  // An executor for the admin at `url`, served by Run() on a thread of its
  // own, with the task "quick".
  std::shared_ptr<internal::executor> Serve(const std::string& url, std::vector<Option> extra = {}) {
    extra.push_back(ServerAddr(url));
    auto e = Make(extra);
    e->RegTask("quick",
               [](const Context&, const RunReq& p) { return "done " + std::to_string(p.JobID); });
    served_.emplace_back(e, std::thread([e] { (void)e->Run(); }));
    EXPECT_NE(e->TEST_WaitServing(kPrompt), 0);
    return e;
  }

  // Stops Run as a signal would; returns how long until Run returned.
  Clock::duration Stop(const std::shared_ptr<internal::executor>& e) {
    for (auto& [served, runner] : served_) {
      if (served != e) continue;
      const auto start = Clock::now();
      e->TEST_Stop();
      runner.join();
      return Clock::now() - start;
    }
    ADD_FAILURE() << "not served";
    return {};
  }

  // How many reports with exactly `body` the admin received.
  static size_t Received(const FakeAdmin& admin, const std::string& body) {
    const auto reqs = admin.RequestsEndingWith("/api/callback");
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(),
                                             [&](const RecordedRequest& r) { return r.body == body; }));
  }

  std::vector<std::pair<std::shared_ptr<internal::executor>, std::thread>> served_;
};

// The admin is down when a run ends and comes back later: the job is freed
// at once, the first failure is logged once, and the report arrives exactly
// once, followed by the success line.
TEST_F(ReportDeliveryTest, AdminDownWhenDueThenBackGetsTheReportOnce) {
  const ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  auto e = Serve(reserved.BaseUrl());
  Run(*e, SimpleRun(7, "quick"));
  EXPECT_TRUE(WaitGone(*e, "7"));
  ASSERT_NE(log_->WaitFor(true, "callback err : "), "");
  // A few attempts fail meanwhile, each queued again.
  ASSERT_TRUE(WaitUntil([&] { return e->TEST_admin().Stats().retried >= 2; }));

  FakeAdmin admin(reserved.port());
  ASSERT_TRUE(WaitUntil([&] { return Received(admin, QuickReport(7)) >= 1; }));
  ASSERT_NE(log_->WaitFor(false, "任务回调成功:"), "");
  // Nothing more comes: the report is not sent again once delivered.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(Received(admin, QuickReport(7)), 1u);
  EXPECT_EQ(log_->Count(true, "callback err : "), 1u);
  EXPECT_EQ(log_->Count(true, "callback given up"), 0u);
  const internal::ReportStats stats = e->TEST_admin().Stats();
  EXPECT_EQ(stats.delivered, 1u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.given_up, 0u);
}

// Refused for longer than the bound: the report is given up with one line
// naming its log id, and nothing is tried after that. With no retry at all
// (0), the first failure is the only line, as before retries existed.
TEST_F(ReportDeliveryTest, RefusedPastTheBoundIsGivenUpOnce) {
  struct Row {
    seconds bound;
    size_t give_up_lines;
  } rows[] = {{seconds(1), 1}, {seconds(0), 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bound.count());
    log_->Clear();
    const ReservedPort reserved;
    auto e = Serve(reserved.BaseUrl(), {ReportRetryFor(row.bound)});
    Run(*e, SimpleRun(9, "quick"));
    EXPECT_TRUE(WaitGone(*e, "9"));
    ASSERT_TRUE(WaitUntil([&] { return e->TEST_admin().Stats().given_up == 1; }));
    const uint64_t retried = e->TEST_admin().Stats().retried;
    std::this_thread::sleep_for(kQuietPeriod);  // nothing is tried any more
    const internal::ReportStats stats = e->TEST_admin().Stats();
    EXPECT_EQ(stats.retried, retried);
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(log_->Count(true, "callback err : "), 1u);
    EXPECT_EQ(log_->Count(true, "callback given up : logId 9: "), row.give_up_lines);
    if (row.bound.count() > 0) {
      EXPECT_GE(retried, 2u);
    }
  }
}

// A stop while 200 reports wait behind a slow admin: Run returns only once
// all of them are delivered, each once.
TEST_F(ReportDeliveryTest, StopFlushesReportsQueuedBehindASlowAdmin) {
  admin_->SetAnswer("/api/callback", {.delay = milliseconds(300)});
  auto e = Serve(admin_->BaseUrl());
  constexpr int kRuns = 200;
  for (int job = 1; job <= kRuns; ++job) Run(*e, SimpleRun(job, "quick"));
  // Every run has ended and handed in its report (most still wait).
  ASSERT_TRUE(WaitUntil([&] {
    const internal::ReportStats stats = e->TEST_admin().Stats();
    return stats.waiting + stats.delivered == kRuns;
  }));
  Stop(e);
  for (int job = 1; job <= kRuns; ++job) {
    SCOPED_TRACE(job);
    EXPECT_EQ(Received(*admin_, QuickReport(job)), 1u);
  }
  EXPECT_EQ(log_->Count(true, "callback undelivered at stop"), 0u);
}

// The admin is gone at stop: the stop does not wait for reports that cannot
// go, keeps them in the outbox (mode 0600), and the next executor with the
// same LogDir takes the box over and sends each of them once the admin is
// back. Without LogDir nothing is written, and the line names the reports.
TEST_F(ReportDeliveryTest, OutboxKeptAtStopIsSentByTheNextExecutor) {
  const TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ReservedPort reserved;
  {
    auto e = Serve(reserved.BaseUrl(), {LogDir(dir.path())});
    for (int job = 1; job <= 3; ++job) Run(*e, SimpleRun(job, "quick"));
    ASSERT_TRUE(WaitUntil([&] { return log_->Count(true, "callback err : ") == 3; }));
    EXPECT_LT(Stop(e), seconds(3));  // the flush does not wait for the absent admin
  }
  const std::string line =
      log_->WaitFor(true, "callback undelivered at stop: 3 reports, 3 kept in ");
  ASSERT_NE(line, "");
  const std::string box = line.substr(line.find(" kept in ") + 9);
  EXPECT_EQ(box.rfind(dir.path() + "/outbox/", 0), 0u) << box;
  struct stat st {};
  ASSERT_EQ(::stat(box.c_str(), &st), 0) << box;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FakeAdmin admin(reserved.port());
  auto next = Serve(reserved.BaseUrl(), {LogDir(dir.path())});
  for (int job = 1; job <= 3; ++job) {
    SCOPED_TRACE(job);
    EXPECT_TRUE(WaitUntil([&] { return Received(admin, QuickReport(job)) == 1; }));
  }
  EXPECT_FALSE(std::filesystem::exists(box));  // taken over
  Stop(next);
  EXPECT_EQ(admin.RequestsEndingWith("/api/callback").size(), 3u);

  // Without LogDir: the count is logged, nothing is written anywhere (the
  // folder keeps what the executors above left there: their run logs).
  const auto listing = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = listing();
  log_->Clear();
  const ReservedPort gone;
  auto plain = Serve(gone.BaseUrl());
  Run(*plain, SimpleRun(4, "quick"));
  ASSERT_NE(log_->WaitFor(true, "callback err : "), "");
  Stop(plain);
  EXPECT_TRUE(log_->Has(true, "callback undelivered at stop: 1 reports: logId 4"));
  EXPECT_EQ(listing(), before);
}

// A report on disk whose attempts cannot reach the admin stays on disk
// through every attempt (each marks it done before it starts and writes it
// back when no body went out), and arrives once when the admin is back,
// leaving the box empty.
TEST_F(ReportDeliveryTest, OutboxKeepsAReportThroughAttemptsThatNeverSent) {
  const TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ReservedPort reserved;
  auto e = Serve(reserved.BaseUrl(), {LogDir(dir.path())});
  const internal::AdminClient& client = e->TEST_admin();
  auto live = [&] {
    std::ifstream in(client.OutboxPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> bodies;
    for (auto& entry : internal::ParseOutbox(bytes, "box").live) bodies.push_back(entry.body);
    return bodies;
  };
  const std::vector<std::string> kept = {QuickReport(9)};
  Run(*e, SimpleRun(9, "quick"));
  ASSERT_TRUE(WaitUntil([&] { return live() == kept; }));
  const uint64_t retried = client.Stats().retried;
  ASSERT_TRUE(WaitUntil([&] { return client.Stats().retried >= retried + 1; }));
  EXPECT_EQ(live(), kept);

  FakeAdmin admin(reserved.port());
  ASSERT_TRUE(WaitUntil([&] { return Received(admin, QuickReport(9)) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return live().empty(); }));
  std::this_thread::sleep_for(kQuietPeriod);  // no second copy comes
  EXPECT_EQ(Received(admin, QuickReport(9)), 1u);
}

// An outbox that cannot be written (LogDir is a file): one line says so,
// the report waits in memory as it would without LogDir, and arrives once
// when the admin is back.
TEST_F(ReportDeliveryTest, UnwritableOutboxKeepsTheReportInMemory) {
  const TempDir dir;
  const std::string file = dir.path() + "/file";
  { std::ofstream(file) << "x"; }
  const ReservedPort reserved;
  auto e = Serve(reserved.BaseUrl(), {LogDir(file)});
  Run(*e, SimpleRun(8, "quick"));
  EXPECT_NE(log_->WaitFor(true, "outbox: 1 reports wait in memory only"), "");
  // Once per spell, not at each later try.
  const uint64_t retried = e->TEST_admin().Stats().retried;
  ASSERT_TRUE(WaitUntil([&] { return e->TEST_admin().Stats().retried >= retried + 2; }));
  EXPECT_EQ(log_->Count(true, "outbox: 1 reports wait in memory only"), 1u);
  FakeAdmin admin(reserved.port());
  EXPECT_TRUE(WaitUntil([&] { return Received(admin, QuickReport(8)) == 1; }));
  std::this_thread::sleep_for(kQuietPeriod);  // no second copy comes
  EXPECT_EQ(Received(admin, QuickReport(8)), 1u);
}

// At the queue's bound (in reports, or in bytes) a report is refused with a
// line naming its log id, and the job is freed all the same.
TEST_F(ReportDeliveryTest, QueueAtItsBoundRefusesWithALine) {
  struct Row {
    std::string name;
    size_t reports;
    size_t bytes;
  } rows[] = {
      {"two reports", 2, size_t{1} << 20},
      {"bytes of two reports", 100, 2 * QuickReport(1).size() + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->Clear();
    admin_ = std::make_unique<FakeAdmin>();
    admin_->SetAnswer("/api/callback", {.mode = Answer::Mode::kSilent});  // they stay in flight
    auto e = Serve(admin_->BaseUrl(), {ReportQueueLimit(row.reports, row.bytes)});
    for (int job = 1; job <= 2; ++job) Run(*e, SimpleRun(job, "quick"));
    ASSERT_TRUE(WaitUntil([&] { return e->TEST_admin().Stats().waiting == 2; }));
    Run(*e, SimpleRun(3, "quick"));
    EXPECT_NE(log_->WaitFor(true, "callback refused : logId 3: "), "");
    EXPECT_TRUE(WaitGone(*e, "3"));
    EXPECT_EQ(e->TEST_admin().Stats().refused, 1u);
    EXPECT_EQ(log_->Count(true, "callback refused : "), 1u);
    admin_->Stop();  // the silent exchanges end
  }
}

// ReportBatch: runs ending behind a slow admin go several to a POST, and
// each run is still reported once, logged once as delivered, and freed.
TEST_F(ReportDeliveryTest, ReportsSharingAPostAreEachLoggedAndFreeTheirJob) {
  admin_->SetAnswer("/api/callback", {.delay = milliseconds(100)});
  auto e = Serve(admin_->BaseUrl(), {ReportBatch(8)});
  constexpr int kRuns = 150;
  for (int job = 1; job <= kRuns; ++job) Run(*e, SimpleRun(job, "quick"));
  ASSERT_TRUE(WaitUntil([&] { return e->TEST_admin().Stats().delivered == kRuns; }));
  size_t largest = 0;
  std::string all;
  for (const RecordedRequest& r : Callbacks()) {
    const size_t reports = static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '{')) / 2;
    largest = std::max(largest, reports);
    EXPECT_LE(reports, 8u) << r.body;
    all += r.body;
  }
  EXPECT_GT(largest, 1u);
  for (int job = 1; job <= kRuns; ++job) {
    SCOPED_TRACE(job);
    const std::string report = QuickReport(job);
    const std::string element = report.substr(1, report.size() - 2);
    size_t times = 0;
    for (size_t at = all.find(element); at != std::string::npos; at = all.find(element, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u);
    EXPECT_TRUE(WaitGone(*e, std::to_string(job)));
  }
  EXPECT_EQ(log_->Count(false, "任务回调成功:"), static_cast<size_t>(kRuns));
  EXPECT_EQ(log_->Count(true, "callback"), 0u);
}

}  // namespace
}  // namespace orvane::testing
