// The health and metrics listener: readiness that follows the registration
// and the stop, counters that move with the runs, and an exposition that
// Prometheus' own checker accepts. The executor's port is left as it was.
#include "support/served_fixture.h"
#include "support/exposition.h"
#include "support/reserved_port.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Serves an executor that also has a metrics listener on a port of its own. ServeWithOps comes
// first: it sets ops_port_, to which Ops sends, and through Ops also WaitReadiness and Scrape.
class OpsTest : public ServedFixture {
 protected:
  void ServeWithOps(std::vector<Option> opts, std::string url = "") {
    // Port 0 lets the system pick a free one, so the real port is read back once serving has
    // begun.
    opts.push_back(MetricsAddr("127.0.0.1:0"));
    Serve(std::move(opts), Fast(), std::move(url));
    // A fatal failure inside Serve returns only from Serve, so it is looked for here; the tests do
    // the same after calling this method.
    if (HasFatalFailure()) return;
    ops_port_ = e_->TEST_opsPort();
    ASSERT_NE(ops_port_, 0);
  }
  HttpReply Ops(std::string target) { return Request(std::move(target), "", "GET", ops_port_); }
  // Waits until /readyz answers `status` with `body`; false on time-out.
  bool WaitReadiness(int status, const std::string& body) {
    // Each poll makes a new request and compares status and body of that one reply, so the two
    // cannot come from different moments.
    return WaitUntil([&] {
      HttpReply r = Ops("/readyz");
      return r.status == status && r.body == body;
    });
  }
  std::string Scrape() {
    HttpReply r = Ops("/metrics");
    // Expectations, not assertions, because a gtest ASSERT cannot be used in a function that
    // returns a value. A bad scrape inside a polling loop therefore fails the test even if a later
    // one is good.
    EXPECT_EQ(r.status, 200) << r.Describe();
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  uint16_t ops_port_ = 0;
};

TEST_F(OpsTest, ReadinessFollowsTheRegistrationAndTheStop) {
  // Held for the whole test: the admin is down, then back on the same port,
  // which nothing else may take meanwhile.
  const ReservedPort reserved;
  const uint16_t admin_port = reserved.port();
  ASSERT_NE(admin_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(admin_port) + "/orvane-admin/";
  // The long drain limit keeps the drain from running out while the stop is looked at; opening the
  // gate is what ends it.
  ServeWithOps({DrainTimeout(seconds(60))}, url);
  ASSERT_FALSE(HasFatalFailure());

  HttpReply health = Ops("/healthz");
  EXPECT_EQ(health.status, 200) << health.Describe();
  EXPECT_EQ(health.body, "ok\n");
  // The admin is down.
  EXPECT_TRUE(WaitReadiness(503, "the last registration got no answer from the admin\n"));

  {
    FakeAdmin admin(admin_port);
    EXPECT_TRUE(WaitReadiness(200, "ready\n"));
    admin.SetAnswer("/api/registry", {.body = R"({"code":500,"msg":"no"})"});
    EXPECT_TRUE(WaitReadiness(503, "the admin refused the last registration\n"));
    // Back to the default answer: the next accepted registration must clear the refusal.
    admin.SetAnswer("/api/registry", {});
    EXPECT_TRUE(WaitReadiness(200, "ready\n"));

    // A stop makes it unready at once, all through the drain.
    EXPECT_EQ(StartRun(1, "gate").body, kGeneral);
    // The run has to be inside its handler before the stop, or the drain might have nothing to
    // wait for.
    ASSERT_TRUE(gate_->WaitArrived(1));
    e_->TEST_Stop();
    EXPECT_TRUE(WaitReadiness(503, "stopping\n"));
    // The gate is still shut here, so the removal is sent without waiting for the last run to end.
    ASSERT_TRUE(admin.WaitForRequests("/api/registryRemove", 1, kPrompt));
    ASSERT_FALSE(log_->WaitFor(false, "Draining").empty());
    EXPECT_EQ(Ops("/readyz").body, "stopping\n");
    EXPECT_EQ(Ops("/healthz").status, 200);
    EXPECT_FALSE(Returned());
    gate_->Open();
    EXPECT_TRUE(Returned(kPrompt));
  }
  EXPECT_EQ(Ops("/readyz").body, "stopping\n");

  // The executor's own port knows none of these paths.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    HttpReply r = Request(path, "", "GET");
    EXPECT_EQ(r.status, 404) << r.Describe();
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(OpsTest, CountersMoveWithTheRunsAndTheFormatPassesPromtool) {
  ServeWithOps({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 1, kPrompt));

  EXPECT_EQ(StartRun(1, "quick").body, kGeneral);
  EXPECT_EQ(StartRun(2, "boom").body, kGeneral);
  // This run lasts until it is killed below, so the second start with id 3 is refused as already
  // running.
  EXPECT_EQ(StartRun(3, "ctx").body, kGeneral);
  EXPECT_EQ(StartRun(3, "ctx").body, Report(3, 500, "There are tasks running"));
  EXPECT_EQ(StartRun(4, "nope").body, Report(4, 500, "Task not registered"));
  // A body that cannot be parsed yields no log id, so the refusal carries 0.
  EXPECT_EQ(Request("/run", "not json").body, Report(0, 500, "params err"));
  EXPECT_EQ(StartRun(5, "gate").body, kGeneral);
  ASSERT_TRUE(gate_->WaitArrived(1));
  EXPECT_EQ(Request("/nope", "", "GET").status, 404);

  // Once quick and boom are through, ctx and gate are left.
  std::string text;
  // Runs 1, 2, 3 and 5 were accepted, so two in progress means two have ended. Both samples come
  // from the same scrape.
  EXPECT_TRUE(WaitUntil([&] {
    text = Scrape();
    return SampleValue(text, "orvane_runs_in_progress") == 2 &&
           SampleValue(text, R"(orvane_runs_finished_total{handler="boom",result="fault"})") == 1;
  })) << text;

  EXPECT_EQ(KillRun(3).body, kGeneral);
  gate_->Open();
  // Four accepted runs make four callbacks; the three refused starts make none. A callback's
  // arrival does not mean the executor has counted it yet, hence the second poll.
  ASSERT_TRUE(WaitCallbacks(4));
  ASSERT_TRUE(WaitUntil([&] {
    text = Scrape();
    return SampleValue(text, "orvane_runs_in_progress") == 0 &&
           SampleValue(text, "orvane_reports_delivered_total") == 4;
  })) << text;

  // /run stands at 7 because refusals are answered with HTTP 200 too: ids 1, 2, 3, 3 again, 4, the
  // unparsable body and 5. The unknown path is counted under "other", not under its own name.
  struct Row {
    std::string series;
    double value;
  } rows[] = {
      {R"(orvane_runs_started_total{handler="quick"})", 1},
      {R"(orvane_runs_started_total{handler="boom"})", 1},
      {R"(orvane_runs_started_total{handler="ctx"})", 1},
      {R"(orvane_runs_started_total{handler="gate"})", 1},
      {R"(orvane_runs_finished_total{handler="quick",result="ok"})", 1},
      {R"(orvane_runs_finished_total{handler="boom",result="fault"})", 1},
      {R"(orvane_runs_finished_total{handler="boom",result="ok"})", 0},
      {R"(orvane_runs_finished_total{handler="ctx",result="cancelled"})", 1},
      {R"(orvane_runs_finished_total{handler="gate",result="ok"})", 1},
      {R"(orvane_run_duration_seconds_count{handler="quick"})", 1},
      {R"(orvane_runs_refused_total{reason="running"})", 1},
      {R"(orvane_runs_refused_total{reason="not_registered"})", 1},
      {R"(orvane_runs_refused_total{reason="params"})", 1},
      {R"(orvane_runs_refused_total{reason="stopping"})", 0},
      {R"(orvane_http_requests_total{path="/run",status="200"})", 7},
      {R"(orvane_http_requests_total{path="/kill",status="200"})", 1},
      {R"(orvane_http_requests_total{path="other",status="404"})", 1},
      {"orvane_reports_given_up_total", 0},
      {"orvane_reports_waiting", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    // SampleValue gives an optional, and an empty one equals no number: a row of 0 requires the
    // series to be present.
    EXPECT_EQ(SampleValue(text, row.series), row.value);
  }
  // Only a lower bound, since registration repeats for as long as the executor serves.
  EXPECT_GE(SampleValue(text, R"(orvane_registrations_total{outcome="ok"})").value_or(0), 1);
  EXPECT_GE(SampleValue(text, "orvane_worker_threads").value_or(0), 1);

  const PromtoolResult check = PromtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
}

}  // namespace
}  // namespace orvane::testing
