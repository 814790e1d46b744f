/*
 * Feeds events to Metrics and checks the Prometheus text that comes out. Each test has a Metrics
 * of its own, so no count carries over. Handlers, runs, refusals and replies are counted inside
 * Metrics, while figures of the moment arrive in a MetricsSample at the time of Expose.
 * SampleValue then looks up one series by its name and labels, and an absent series gives nullopt,
 * which is not the same as 0. Three of the four tests also pass the whole text to PromtoolCheck.
 */
#include "executor/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/exposition.h"

namespace orvane::internal {
namespace {

using orvane::testing::PromtoolCheck;
using orvane::testing::SampleValue;
using std::chrono::milliseconds;

// An all-default sample, for tests that look only at what Metrics counted itself.
std::string Expose(const Metrics& m) { return m.Expose(MetricsSample{}); }

// Applications choose handler names: the label values stay bounded, and a
// name that would break the scrape for everything is counted as "other".
TEST(MetricsTest, HandlerLabelsAreBounded) {
  Metrics m({});
  auto first = m.ForHandler("report.daily");
  EXPECT_EQ(m.ForHandler("report.daily"), first);  // registered again: the same counters
  // Neither byte can occur in UTF-8. The next two are less plain: they would decode to U+D800 and
  // to 0x2F, but UTF-8 forbids both forms.
  EXPECT_EQ(m.ForHandler("\xff\xfe"), m.ForHandler("other"));
  EXPECT_EQ(m.ForHandler("\xed\xa0\x80"), m.ForHandler("other"));  // a surrogate
  EXPECT_EQ(m.ForHandler("\xc0\xaf"), m.ForHandler("other"));      // an overlong '/'
  EXPECT_NE(m.ForHandler("任务"), m.ForHandler("other"));
  // Two names are in; fill up to one short of the bound.
  for (size_t i = 2; i < Metrics::kMaxHandlers - 1; ++i) m.ForHandler("h" + std::to_string(i));
  // With a bound of 10, the loop adds h2 to h8, which makes 9 names with the two before; "h-last"
  // is the tenth and "h-past" one too many. The refused names above must not have used up places,
  // or "h-last" would fall into "other" too.
  auto last = m.ForHandler("h-last");
  auto past = m.ForHandler("h-past");
  EXPECT_NE(last, m.ForHandler("other"));
  EXPECT_EQ(past, m.ForHandler("other"));

  // One start through a name past the bound and one through an invalid name: both land on "other",
  // which makes the 2 below.
  m.RunStarted(*past);
  m.RunStarted(*m.ForHandler("\xff"));
  const std::string text = Expose(m);
  EXPECT_EQ(SampleValue(text, R"(orvane_runs_started_total{handler="other"})"), 2);
  EXPECT_EQ(SampleValue(text, R"(orvane_runs_started_total{handler="h-past"})"), std::nullopt);
  const auto check = PromtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST(MetricsTest, RunsAreCountedByHandlerAndResult) {
  Metrics m({});
  // The name holds quotes, a backslash and a newline; `h_label` below is a raw string, so it shows
  // the escapes just as they stand in the text.
  auto h = m.ForHandler("job \"a\"\\\n");  // every character the format must escape
  m.RunStarted(*h);
  m.RunStarted(*h);
  m.RunStarted(*h);
  // The durations fall in different buckets: 0.003 s is within 0.005, 0.7 s within 1, and 7200 s
  // is beyond 3600. Buckets are cumulative, so the rows below expect 1, 2, 2 and 3.
  m.RunFinished(*h, RunResult::kOk, milliseconds(3));
  m.RunFinished(*h, RunResult::kFault, milliseconds(700));
  m.RunFinished(*h, RunResult::kCancelled, std::chrono::seconds(7200));
  m.RunRefused(RunRefusal::kStopping);
  m.RunRefused(RunRefusal::kStopping);
  m.RunRefused(RunRefusal::kParams);
  m.RunRefused(RunRefusal::kReportsFull);
  m.Registration(RegistrationOutcome::kRejected);

  const std::string text = Expose(m);
  const std::string h_label = R"(handler="job \"a\"\\\n")";
  // The rows with 0 matter as well: a reason or outcome that has not occurred must already be
  // exposed at zero, not be absent.
  struct Row {
    std::string series;
    double value;
  } rows[] = {
      {"orvane_runs_started_total{" + h_label + "}", 3},
      {"orvane_runs_finished_total{" + h_label + R"(,result="ok"})", 1},
      {"orvane_runs_finished_total{" + h_label + R"(,result="fault"})", 1},
      {"orvane_runs_finished_total{" + h_label + R"(,result="cancelled"})", 1},
      {"orvane_run_duration_seconds_count{" + h_label + "}", 3},
      {"orvane_run_duration_seconds_bucket{" + h_label + R"(,le="0.005"})", 1},
      {"orvane_run_duration_seconds_bucket{" + h_label + R"(,le="1"})", 2},
      {"orvane_run_duration_seconds_bucket{" + h_label + R"(,le="3600"})", 2},
      {"orvane_run_duration_seconds_bucket{" + h_label + R"(,le="+Inf"})", 3},
      {R"(orvane_runs_refused_total{reason="stopping"})", 2},
      {R"(orvane_runs_refused_total{reason="params"})", 1},
      {R"(orvane_runs_refused_total{reason="reports_full"})", 1},
      {R"(orvane_runs_refused_total{reason="running"})", 0},
      {R"(orvane_registrations_total{outcome="rejected"})", 1},
      {R"(orvane_registrations_total{outcome="ok"})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(SampleValue(text, row.series), row.value);
  }
  // 0.003 + 0.7 + 7200 seconds; compared with a tolerance because the fractions are not exact in
  // binary.
  EXPECT_NEAR(*SampleValue(text, "orvane_run_duration_seconds_sum{" + h_label + "}"), 7200.703,
              1e-6);
  const auto check = PromtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.output << text;
}

// The request counter keeps a child per known path and common status; paths
// are bounded to the given ones, and an uncommon status is still counted.
TEST(MetricsTest, RepliesAreCountedByBoundedPathAndStatus) {
  // Only these two paths get a label of their own.
  Metrics m({"/run", "/kill"});
  struct Call {
    std::string_view path;
    int status;
  } calls[] = {{"/run", 200},      {"/run", 200}, {"/kill", 200}, {"/nope", 404},
               {"/x/../run", 301}, {"", 400},     {"/run", 503},  {"/run", 503}};
  // Paths are matched as they stand: "/x/../run" is not taken for "/run", and it joins "/nope" and
  // the empty path under "other", told apart there by status.
  for (const Call& c : calls) m.HttpReply(c.path, c.status);

  const std::string text = Expose(m);
  struct Row {
    std::string series;
    std::optional<double> value;
  } rows[] = {
      {R"(orvane_http_requests_total{path="/run",status="200"})", 2},
      {R"(orvane_http_requests_total{path="/kill",status="200"})", 1},
      {R"(orvane_http_requests_total{path="other",status="404"})", 1},
      {R"(orvane_http_requests_total{path="other",status="301"})", 1},
      {R"(orvane_http_requests_total{path="other",status="400"})", 1},
      {R"(orvane_http_requests_total{path="/run",status="503"})", 2},
      {R"(orvane_http_requests_total{path="/nope",status="404"})", std::nullopt},
  };
  // The nullopt row proves that "/nope" made no series of its own besides the one counted under
  // "other".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(SampleValue(text, row.series), row.value);
  }
}

TEST(MetricsTest, SampledFiguresAreExposedAsGiven) {
  // No event is recorded here, so the figures can come only from the sample.
  Metrics m({});
  MetricsSample sample;
  sample.runs_in_progress = 4;
  sample.worker_threads = 9;
  // The seven values all differ, so two figures exposed under each other's names would fail.
  sample.reports = {.delivered = 10, .retried = 2, .given_up = 1, .refused = 3, .waiting = 5};
  const std::string text = m.Expose(sample);
  struct Row {
    const char* series;
    double value;
  } rows[] = {
      {"orvane_runs_in_progress", 4},         {"orvane_worker_threads", 9},
      {"orvane_reports_delivered_total", 10}, {"orvane_reports_retried_total", 2},
      {"orvane_reports_given_up_total", 1},   {"orvane_reports_refused_total", 3},
      {"orvane_reports_waiting", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(SampleValue(text, row.series), row.value);
  }
  const auto check = PromtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.output << text;
}

}  // namespace
}  // namespace orvane::internal
