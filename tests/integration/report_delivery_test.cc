// What becomes of a finished run's report when the admin is down, refuses
// for long, is slow at stop, or is gone at stop: it is tried again while it
// cannot have reached the admin, arrives once, is flushed by the stop, and
// survives a restart in the spool under LogDir. Throughout, the job is freed at the first attempt.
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

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPrompt = seconds(10);

std::string RunBody(int64_t job, std::string_view handler) {
  return R"({"jobId":)" + std::to_string(job) + R"(,"executorHandler":")" + std::string(handler) +
         R"(","logId":)" + std::to_string(job) + "}";
}

// The report of a run of "quick" for `job`, as the admin receives it.
std::string QuickReport(int64_t job) {
  return R"([{"logId":)" + std::to_string(job) +
         R"(,"logDateTim":0,"executeResult":{"code":200,"msg":"done )" + std::to_string(job) +
         R"("}}])";
}

// A directory of its own under the system's temporary directory, removed at
// the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-spool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

  bool WaitFor(const std::function<bool()>& done, Clock::duration timeout = kPrompt) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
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
  Run(*e, RunBody(7, "quick"));
  EXPECT_TRUE(WaitGone(*e, "7"));
  ASSERT_NE(log_->WaitFor(true, "callback err : "), "");
  // A few attempts fail meanwhile, each queued again.
  ASSERT_TRUE(WaitFor([&] { return e->TEST_admin().Stats().retried >= 2; }));

  FakeAdmin admin(reserved.port());
  ASSERT_TRUE(WaitFor([&] { return Received(admin, QuickReport(7)) >= 1; }));
  ASSERT_NE(log_->WaitFor(false, "任务回调成功:"), "");
  // Nothing more comes: the report is not sent again once delivered.
  std::this_thread::sleep_for(milliseconds(800));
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
    Run(*e, RunBody(9, "quick"));
    EXPECT_TRUE(WaitGone(*e, "9"));
    ASSERT_TRUE(WaitFor([&] { return e->TEST_admin().Stats().given_up == 1; }));
    const uint64_t retried = e->TEST_admin().Stats().retried;
    std::this_thread::sleep_for(milliseconds(600));  // nothing is tried any more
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
  for (int job = 1; job <= kRuns; ++job) Run(*e, RunBody(job, "quick"));
  // Every run has ended and handed in its report (most still wait).
  ASSERT_TRUE(WaitFor([&] {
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
    for (int job = 1; job <= 3; ++job) Run(*e, RunBody(job, "quick"));
    ASSERT_TRUE(WaitFor([&] { return log_->Count(true, "callback err : ") == 3; }));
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
    EXPECT_TRUE(WaitFor([&] { return Received(admin, QuickReport(job)) == 1; }));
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
  Run(*plain, RunBody(4, "quick"));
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
  Run(*e, RunBody(9, "quick"));
  ASSERT_TRUE(WaitFor([&] { return live() == kept; }));
  const uint64_t retried = client.Stats().retried;
  ASSERT_TRUE(WaitFor([&] { return client.Stats().retried >= retried + 1; }));
  EXPECT_EQ(live(), kept);

  FakeAdmin admin(reserved.port());
  ASSERT_TRUE(WaitFor([&] { return Received(admin, QuickReport(9)) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return live().empty(); }));
  std::this_thread::sleep_for(milliseconds(300));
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
  Run(*e, RunBody(8, "quick"));
  EXPECT_NE(log_->WaitFor(true, "outbox: 1 reports wait in memory only"), "");
  std::this_thread::sleep_for(milliseconds(1500));
  // Once per spell, not at each second's try.
  EXPECT_EQ(log_->Count(true, "outbox: 1 reports wait in memory only"), 1u);
  FakeAdmin admin(reserved.port());
  EXPECT_TRUE(WaitFor([&] { return Received(admin, QuickReport(8)) == 1; }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Received(admin, QuickReport(8)), 1u);
}

// ReportBatch: runs ending behind a slow admin go several to a POST, and
// each run is still reported once, logged once as delivered, and freed.
TEST_F(ReportDeliveryTest, ReportsSharingAPostAreEachLoggedAndFreeTheirJob) {
  admin_->SetAnswer("/api/callback", {.delay = milliseconds(100)});
  auto e = Serve(admin_->BaseUrl(), {ReportBatch(8)});
  constexpr int kRuns = 150;
  for (int job = 1; job <= kRuns; ++job) Run(*e, RunBody(job, "quick"));
  ASSERT_TRUE(WaitFor([&] { return e->TEST_admin().Stats().delivered == kRuns; }));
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
