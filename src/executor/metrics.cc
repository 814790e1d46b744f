/*
 * Counts runs, refusals, registrations and HTTP replies in one prometheus-cpp registry and turns
 * them into scrape text. ForHandler hands out a bundle of child pointers once per name under a
 * mutex, and RunStarted and RunFinished then work through that bundle without a lookup. Refusals
 * and registrations index arrays filled at construction, while HTTP replies go through a table of
 * atomic pointers filled on first use. Expose collects the registry and appends figures from the
 * caller's sample that are not registered here. The registry owns the children, so a bundle must
 * not be used once its Metrics is gone.
 */
#include "executor/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace orvane::internal {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::string_view kOther = "other";

// Indexed by the numeric value of RunResult, so the order must match that enum: kFault is 1 and
// picks "fault". A new enumerator needs its text at the same position.
constexpr std::array<const char*, 3> kResults = {"ok", "fault", "cancelled"};
// Same order as RunRefusal: kStopping is 3 and picks "stopping".
constexpr std::array<const char*, 6> kRefusals = {"params",   "not_registered", "running",
                                                  "stopping", "start_failed",   "reports_full"};
// Same order as RegistrationOutcome.
constexpr std::array<const char*, 3> kRegistrations = {"ok", "failed", "rejected"};
// The statuses the executor's port sends; a child each is cached. Any other
// status is looked up in the family each time.
constexpr std::array<int, 5> kStatuses = {200, 301, 400, 404, 431};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF). A scrape with a malformed label value is
// rejected whole, so such a handler name is counted as "other".
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t n;
    // Narrowed below for four lead bytes: 0xE0 and 0xF0 raise lo to shut out overlong forms, 0xED
    // lowers hi to shut out surrogates, 0xF4 lowers hi to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, 0xC0 or 0xC1 (which could start only overlong forms), or 0xF5
      // and above.
      return false;
    }
    // The length test must come first, as it keeps p[1] and the loop below inside the text. For E2
    // 82 cut short, n is 2 and 2 bytes remain, so 2 <= 2 rejects it; C3 A9 has n 1 and 2 bytes
    // left, and passes.
    if (static_cast<size_t>(end - p) <= n || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

// Runs last from milliseconds to hours.
const Histogram::BucketBoundaries& DurationBuckets() {
  // Upper bounds in seconds, which must stay in ascending order. A run of 0.3 s lands in the 0.5
  // bucket; one over 3600 s is counted only in the implicit +Inf bucket.
  static const Histogram::BucketBoundaries buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900, 3600};
  return buckets;
}

// Builds a family holding one unlabelled value, without registering it. A type other than Counter
// is stored as a gauge, so pass only Counter or Gauge.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  family.metric.emplace_back();
  if (type == MetricType::Counter) {
    family.metric.back().counter.value = value;
  } else {
    family.metric.back().gauge.value = value;
  }
  return family;
}

}  // namespace

// The pointers are borrowed from the registry's families; sharing this struct does not keep the
// counters alive.
struct HandlerMetrics {
  Counter* started = nullptr;
  std::array<Counter*, kResults.size()> finished{};
  Histogram* duration = nullptr;
};

struct Metrics::Impl {
  explicit Impl(std::vector<std::string> paths)
      : http_paths(std::move(paths)),
        started(prometheus::BuildCounter()
                    .Name("orvane_runs_started_total")
                    .Help("Runs whose task function began, by handler.")
                    .Register(registry)),
        finished(prometheus::BuildCounter()
                     .Name("orvane_runs_finished_total")
                     .Help("Runs whose task function ended, by handler and result "
                           "(ok, fault: it threw, cancelled: its context was done).")
                     .Register(registry)),
        refused(prometheus::BuildCounter()
                    .Name("orvane_runs_refused_total")
                    .Help("Run requests refused, by reason.")
                    .Register(registry)),
        duration(prometheus::BuildHistogram()
                     .Name("orvane_run_duration_seconds")
                     .Help("Time from a run's start to the end of its task function, by handler.")
                     .Register(registry)),
        registrations(prometheus::BuildCounter()
                          .Name("orvane_registrations_total")
                          .Help("Registration attempts at the admin, by outcome "
                                "(ok, failed: no answer, rejected: the admin said no).")
                          .Register(registry)),
        http(prometheus::BuildCounter()
                 .Name("orvane_http_requests_total")
                 .Help("Replies sent on the executor's port, by path and status.")
                 .Register(registry)) {
    // Creating the children now lets RunRefused index them without a lookup, and makes each reason
    // show as 0 before its first refusal.
    for (size_t i = 0; i < kRefusals.size(); ++i) {
      refusal_children[i] = &refused.Add({{"reason", kRefusals[i]}});
    }
    for (size_t i = 0; i < kRegistrations.size(); ++i) {
      registration_children[i] = &registrations.Add({{"outcome", kRegistrations[i]}});
    }
    // The slots start out null, which HttpReply takes as not looked up yet. Three paths give four
    // rows.
    http_children = std::make_unique<HttpSlots[]>(http_paths.size() + 1);
  }

  // Takes no lock itself; ForHandler calls it with mu held. The label must already be valid UTF-8.
  std::shared_ptr<HandlerMetrics> Make(const std::string& label) {
    auto h = std::make_shared<HandlerMetrics>();
    h->started = &started.Add({{"handler", label}});
    for (size_t i = 0; i < kResults.size(); ++i) {
      h->finished[i] = &finished.Add({{"handler", label}, {"result", kResults[i]}});
    }
    h->duration = &duration.Add({{"handler", label}}, DurationBuckets());
    return h;
  }

  Counter& HttpChild(size_t path_index, int status) {
    // The two branches differ in kind, so the result is a temporary copy, kept alive by the const
    // reference until the function returns.
    const std::string& path =
        path_index < http_paths.size() ? http_paths[path_index] : std::string(kOther);
    return http.Add({{"path", path}, {"status", std::to_string(status)}});
  }

  // Constant after construction.
  const std::vector<std::string> http_paths;
  // Must be declared before the family references: members are initialised in declaration order,
  // and each family registers itself here.
  prometheus::Registry registry;
  Family<Counter>& started;
  Family<Counter>& finished;
  Family<Counter>& refused;
  Family<Histogram>& duration;
  Family<Counter>& registrations;
  Family<Counter>& http;
  std::array<Counter*, kRefusals.size()> refusal_children{};
  std::array<Counter*, kRegistrations.size()> registration_children{};

  // Filled on first use, then read without a lock: prometheus-cpp's Add
  // returns the same child for the same labels, so two threads that race to
  // fill a slot store the same pointer.
  using HttpSlots = std::array<std::atomic<Counter*>, kStatuses.size()>;
  std::unique_ptr<HttpSlots[]> http_children;  // one row per path, "other" last

  std::mutex mu;
  std::map<std::string, std::shared_ptr<HandlerMetrics>, std::less<>> handlers;  // guarded by mu
  std::shared_ptr<HandlerMetrics> other;                                         // guarded by mu
};

Metrics::Metrics(std::vector<std::string> http_paths)
    : impl_(std::make_unique<Impl>(std::move(http_paths))) {}

Metrics::~Metrics() = default;

// Known names are looked up before the limit is tested, so they keep their own counters once the
// map is full. With 256 names stored, a 257th gets the shared "other" bundle, as does a handler
// actually named "other".
std::shared_ptr<HandlerMetrics> Metrics::ForHandler(const std::string& name) {
  std::scoped_lock lock(impl_->mu);
  if (auto it = impl_->handlers.find(name); it != impl_->handlers.end()) return it->second;
  if (impl_->handlers.size() < kMaxHandlers && name != kOther && IsUtf8(name)) {
    // The right side is evaluated first, so if Make throws, no null entry is left in the map for a
    // later call to return.
    return impl_->handlers[name] = impl_->Make(name);
  }
  if (!impl_->other) impl_->other = impl_->Make(std::string(kOther));
  return impl_->other;
}

void Metrics::RunStarted(HandlerMetrics& handler) { handler.started->Increment(); }

// The histogram takes seconds as a double: 1,500,000,000 ns is observed as 1.5 and falls in the
// 2.5 bucket.
void Metrics::RunFinished(HandlerMetrics& handler, RunResult result,
                          std::chrono::nanoseconds took) {
  handler.finished[static_cast<size_t>(result)]->Increment();
  handler.duration->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::RunRefused(RunRefusal why) {
  impl_->refusal_children[static_cast<size_t>(why)]->Increment();
}

void Metrics::Registration(RegistrationOutcome outcome) {
  impl_->registration_children[static_cast<size_t>(outcome)]->Increment();
}

// Paths are compared whole, and an unmatched one leaves p at the "other" row. With paths "/run",
// "/kill" and "/log", a 404 on "/kill" uses row 1, slot 3.
void Metrics::HttpReply(std::string_view path, int status) {
  size_t p = 0;
  while (p < impl_->http_paths.size() && impl_->http_paths[p] != path) ++p;
  size_t s = 0;
  while (s < kStatuses.size() && kStatuses[s] != status) ++s;
  // This must return before the table is indexed, since s is now one past the row's last slot.
  if (s == kStatuses.size()) {
    impl_->HttpChild(p, status).Increment();
    return;
  }
  std::atomic<Counter*>& slot = impl_->http_children[p][s];
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // counter fully built.
  Counter* child = slot.load(std::memory_order_acquire);
  if (child == nullptr) {
    child = &impl_->HttpChild(p, status);
    slot.store(child, std::memory_order_release);
  }
  child->Increment();
}

// Counters may move while they are being collected, so figures in one scrape can differ by a
// moment. The names added here must not repeat those registered in Impl, or the text would hold
// the same family twice.
std::string Metrics::Expose(const MetricsSample& sample) const {
  std::vector<MetricFamily> families = impl_->registry.Collect();
  const ReportStats& r = sample.reports;
  families.push_back(Single("orvane_runs_in_progress",
                            "Runs whose task function has not returned yet.", MetricType::Gauge,
                            static_cast<double>(sample.runs_in_progress)));
  families.push_back(Single("orvane_reports_delivered_total", "Run reports the admin answered.",
                            MetricType::Counter, static_cast<double>(r.delivered)));
  families.push_back(Single("orvane_reports_retried_total",
                            "Run reports sent again after a failed attempt.", MetricType::Counter,
                            static_cast<double>(r.retried)));
  families.push_back(Single("orvane_reports_given_up_total",
                            "Run reports that failed and are not sent again.", MetricType::Counter,
                            static_cast<double>(r.given_up)));
  families.push_back(Single("orvane_reports_refused_total",
                            "Run reports refused at the report queue's bound, never sent.",
                            MetricType::Counter,
                            static_cast<double>(r.refused)));
  families.push_back(Single("orvane_reports_waiting", "Run reports queued or in flight now.",
                            MetricType::Gauge, static_cast<double>(r.waiting)));
  families.push_back(Single("orvane_worker_threads",
                            "Worker threads alive now (runs and lingering closes), busy or idle.",
                            MetricType::Gauge, static_cast<double>(sample.worker_threads)));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace orvane::internal
