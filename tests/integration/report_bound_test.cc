// The report queue's bound, held at "/run": a run is accepted only while its
// report will have room (runs in progress and reports waiting together stay
// within ReportQueueLimit). Past it "/run" answers that the executor is
// busy, the run does not start, and the refusal is counted under its own
// reason; the report of an accepted run is never refused, and each of them
// arrives once the admin answers.
#include <algorithm>
#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/reserved_port.h"
#include "support/served_fixture.h"

namespace orvane::testing {
namespace {

struct BoundRow {
  const char* name;
  size_t reports;     // ReportQueueLimit's reports
  size_t bytes;       // and bytes; 0: 1 MiB
  int held;           // runs held at the gate (in progress)
  int ended;          // runs ended, whose reports wait for an admin that is down
  std::string busy;   // the refusal's message
};

// The size of "quick"'s report for `job` (as ServedFixture::Report shapes it).
size_t QuickBytes(int64_t job) {
  const std::string id = std::to_string(job);
  return (R"([{"logId":)" + id + R"(,"logDateTim":0,"executeResult":{"code":200,"msg":"done )" +
          id + R"("}}])")
      .size();
}

const BoundRow kBoundRows[] = {
    {"RunsInProgress", 2, 0, 2, 0, "executor busy: 2 reports waiting (the report queue's bound)"},
    {"ReportsWaiting", 2, 0, 0, 2, "executor busy: 2 reports waiting (the report queue's bound)"},
    {"RunsAndReports", 2, 0, 1, 1, "executor busy: 2 reports waiting (the report queue's bound)"},
    {"BytesOfReports", 100, QuickBytes(1) + QuickBytes(2), 0, 2,
     "executor busy: " + std::to_string(QuickBytes(1) + QuickBytes(2)) +
         " bytes of reports waiting (the report queue's bound)"},
};

class ReportBoundTest : public ServedFixture, public ::testing::WithParamInterface<BoundRow> {
 protected:
  std::string Scrape() {
    HttpReply r = Request("/metrics", "", "GET", e_->TEST_opsPort());
    EXPECT_EQ(r.status, 200) << r.Describe();
    return r.body;
  }
  static size_t Received(const FakeAdmin& admin, const std::string& body) {
    const auto reqs = admin.RequestsEndingWith("/api/callback");
    return static_cast<size_t>(std::count_if(
        reqs.begin(), reqs.end(), [&](const RecordedRequest& r) { return r.body == body; }));
  }
};

TEST_P(ReportBoundTest, PastTheBoundARunIsRefusedAsBusyAndNoAcceptedRunGoesUnreported) {
  const BoundRow& row = GetParam();
  // The admin is down until the refusal was seen: the reports of the runs
  // that ended wait (tried again), and the port stays ours meanwhile.
  const ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  Serve({ReportQueueLimit(row.reports, row.bytes == 0 ? size_t{1} << 20 : row.bytes),
         MetricsAddr("127.0.0.1:0")},
        Fast(), reserved.BaseUrl());
  ASSERT_FALSE(HasFatalFailure());

  std::vector<std::string> expected;  // the reports the admin must get, once each
  int64_t job = 0;
  for (int i = 0; i < row.ended; ++i) {
    ++job;
    HttpReply r = StartRun(job, "quick");
    ASSERT_EQ(r.body, kGeneral) << r.Describe();
    expected.push_back(Report(job, 200, "done " + std::to_string(job)));
  }
  ASSERT_TRUE(WaitUntil([&] { return e_->TEST_admin().Stats().waiting == size_t(row.ended); }));
  for (int i = 0; i < row.held; ++i) {
    ++job;
    HttpReply r = StartRun(job, "gate");
    ASSERT_EQ(r.body, kGeneral) << r.Describe();
    expected.push_back(Report(job, 200, "through"));
  }
  ASSERT_TRUE(gate_->WaitArrived(row.held));

  // At the bound: refused, not started, counted.
  constexpr int64_t kRefusedJob = 99;
  HttpReply busy = StartRun(kRefusedJob, "quick");
  EXPECT_EQ(busy.status, 200) << busy.Describe();
  EXPECT_NE(busy.body.find(R"("code":500)"), std::string::npos) << busy.body;
  EXPECT_NE(busy.body.find(R"("msg":")" + row.busy + R"(")"), std::string::npos) << busy.body;
  EXPECT_FALSE(e_->TEST_runList().Exists(std::to_string(kRefusedJob)));
  // Counted right after the reply is written.
  std::string text;
  EXPECT_TRUE(WaitUntil([&] {
    text = Scrape();
    return SampleValue(text, R"(orvane_runs_refused_total{reason="reports_full"})") == 1;
  })) << text;
  EXPECT_EQ(SampleValue(text, "orvane_reports_refused_total"), 0) << text;

  // The admin comes back and the held runs end: every accepted run's report
  // arrives once, and room is there again for a new run.
  FakeAdmin admin(reserved.port());
  gate_->Open();
  for (const std::string& report : expected) {
    SCOPED_TRACE(report);
    EXPECT_TRUE(WaitUntil([&] { return Received(admin, report) >= 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return e_->TEST_admin().Stats().waiting == 0; }));
  HttpReply again = StartRun(100, "quick");
  EXPECT_EQ(again.body, kGeneral) << again.Describe();
  EXPECT_TRUE(WaitUntil([&] { return Received(admin, Report(100, 200, "done 100")) == 1; }));
  for (const std::string& report : expected) EXPECT_EQ(Received(admin, report), 1u) << report;
  EXPECT_EQ(Received(admin, Report(kRefusedJob, 200, "done 99")), 0u);
  EXPECT_EQ(e_->TEST_admin().Stats().refused, 0u);
  EXPECT_EQ(log_->Count(true, "callback refused"), 0u);
  std::string errors;
  for (const std::string& line : log_->Errors()) errors += line + "\n";
  EXPECT_EQ(log_->Count(true, "run of job 99 refused, " + row.busy), 1u) << errors;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReportBoundTest, ::testing::ValuesIn(kBoundRows),
                         [](const ::testing::TestParamInfo<BoundRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::testing
