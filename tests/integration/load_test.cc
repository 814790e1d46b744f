// The executor under load, served by Run() on loopback: thousands of runs in
// flight at once over many keep-alive connections, then a kill of each (or a
// COVER_EARLY replacement first), then a burst of trivial runs. Every
// accepted run is reported to the admin exactly once, the run list ends
// empty, and the worker threads return to their idle level.
//
// The sizes fit CI on 2 cores; the constants below make a bigger run a
// one-line change.
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/sync.h"
#include "base/worker.h"

namespace orvane::testing {
namespace {

// Under ThreadSanitizer a new thread costs milliseconds, and each run gets
// one while it holds the executor lock: a run request queued behind a
// hundred others would then miss the 3 s write limit, which runs from its
// head. That build runs a quarter of the runs over a quarter of the
// connections.
#if defined(__SANITIZE_THREAD__)
constexpr int kScaleDown = 4;
#else
constexpr int kScaleDown = 1;
#endif
// Runs in flight at once, each waiting on its context.
constexpr int kRunsInFlight = 2000 / kScaleDown;
// Concurrent keep-alive client connections driving the requests.
constexpr int kConnections = 128 / kScaleDown;
// Trivial runs sent in one burst at the end.
constexpr int kBurst = 2000 / kScaleDown;
// How long an idle worker thread lives during the test.
constexpr std::chrono::milliseconds kIdleTimeout{200};
// The runtime's own idle time-out, restored afterwards.
constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};
// Generous bound for each phase: sanitizer builds on a loaded machine.
constexpr auto kPhaseBound = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Log ids of the three kinds of run, so that each report names its run.
constexpr int64_t kCoverLogIds = 1'000'000;  // + job: the COVER_EARLY replacements
constexpr int64_t kBurstLogIds = 2'000'000;  // + i: the burst

std::string LoadRun(int64_t job, std::string_view handler, int64_t log_id,
                    std::string_view strategy = "") {
  return RunBody{.job = job,
                 .handler = std::string(handler),
                 .block = std::string(strategy),
                 .log_id = log_id}
      .Json();
}

// Threads of this process now.
size_t ProcessThreads() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

class LoadTest : public ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    internal::SetWorkerIdleTimeout(kIdleTimeout);
  }

  void TearDown() override {
    if (runner_.joinable()) {
      e_->TEST_Stop();
      runner_.join();
    }
    ExecutorFixture::TearDown();
    internal::SetWorkerIdleTimeout(kDefaultIdleTimeout);
  }

  // Sends every request, kConnections at a time, each over one of
  // kConnections keep-alive connections; returns the reply bodies in the
  // order of `requests` (a description of the failure where none came).
  std::vector<std::string> Drive(const std::vector<ClientRequest>& requests) const {
    std::vector<std::string> replies(requests.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&] {
        HttpClient client(std::chrono::seconds(30));
        if (!client.Connect(port_)) {
          for (size_t i = next++; i < requests.size(); i = next++) {
            replies[i] = "connect: " + client.error();
          }
          return;
        }
        for (size_t i = next++; i < requests.size(); i = next++) {
          HttpReply reply = client.RoundTrip(requests[i]);
          replies[i] = reply.result == ReadResult::kReply ? reply.body : reply.Describe();
        }
      });
    }
    for (auto& t : clients) t.join();
    return replies;
  }

  static ClientRequest Post(std::string target, std::string body) {
    return {.method = "POST", .target = std::move(target), .body = std::move(body)};
  }

  std::shared_ptr<internal::executor> e_;
  std::thread runner_;
  uint16_t port_ = 0;
};

TEST_F(LoadTest, EveryRunIsReportedOnceAndTheThreadsGoBack) {
  // Both ends of every connection to the executor and to the admin live in
  // this process.
  const rlim_t needed = 2 * (kConnections + kRunsInFlight + kBurst) + 512;
  const rlim_t have = RaiseDescriptorLimit(needed);
  if (have < needed) {
    GTEST_SKIP() << "needs " << needed << " descriptors; ulimit -n is " << have;
  }

  // The runtime's own bounds on each exchange with the admin: thousands of
  // reports at once keep the stand-in admin busy for longer than the short
  // bounds of the other tests, and a report given up is a report lost.
  e_ = Make({}, internal::Tuning{});
  // Shared with the task: a run still waiting when the body ends early
  // (a failed assertion) ends in TearDown, after the body's locals.
  auto waiting_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& waiting = *waiting_count;
  e_->RegTask("load.wait", [waiting_count](const Context& c, const RunReq&) {
    ++*waiting_count;
    c.Wait();
    --*waiting_count;
    return std::string("stopped");
  });
  e_->RegTask("load.quick", [](const Context&, const RunReq&) { return std::string("ok"); });
  runner_ = std::thread([this] { e_->Run(); });
  port_ = e_->TEST_WaitServing(std::chrono::seconds(10));
  ASSERT_NE(port_, 0);

  // Workers busy before the test (the accept loop, runs of earlier tests
  // that never end): the level the count must come back to.
  const size_t busy_before = internal::WorkerThreads() - internal::IdleWorkers();
  const size_t threads_before = ProcessThreads();
  const auto start = Clock::now();

  // 1. Every run in flight at once.
  std::vector<ClientRequest> requests;
  for (int job = 1; job <= kRunsInFlight; ++job) {
    requests.push_back(Post("/run", LoadRun(job, "load.wait", job)));
  }
  std::vector<std::string> replies = Drive(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i], kGeneral) << "run " << i + 1;
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting == kRunsInFlight; }, kPhaseBound)) << waiting;
  EXPECT_EQ(e_->TEST_runList().Len(), size_t{kRunsInFlight});
  EXPECT_GE(internal::WorkerThreads(), busy_before + kRunsInFlight);
  const auto in_flight = Clock::now();

  // 2. Every other job is replaced by a COVER_EARLY run; then each job is
  // killed.
  requests.clear();
  for (int job = 1; job <= kRunsInFlight; job += 2) {
    requests.push_back(Post("/run", LoadRun(job, "load.wait", kCoverLogIds + job, "COVER_EARLY")));
  }
  replies = Drive(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i], kGeneral) << "cover " << i;
  }
  requests.clear();
  for (int job = 1; job <= kRunsInFlight; ++job) {
    requests.push_back(Post("/kill", R"({"jobId":)" + std::to_string(job) + "}"));
  }
  replies = Drive(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i], kGeneral) << "kill " << i + 1;
  }
  EXPECT_EQ(e_->TEST_runList().Len(), 0u);
  const auto killed = Clock::now();

  // 3. A burst of trivial runs.
  requests.clear();
  for (int i = 0; i < kBurst; ++i) {
    requests.push_back(
        Post("/run", LoadRun(kRunsInFlight + 1 + i, "load.quick", kBurstLogIds + i)));
  }
  replies = Drive(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i], kGeneral) << "burst " << i;
  }
  const auto burst = Clock::now();

  // Every report arrives; once no worker is busy, none can still come.
  const size_t reports = kRunsInFlight + (kRunsInFlight + 1) / 2 + kBurst;
  EXPECT_TRUE(admin_->WaitForRequests("/api/callback", reports, kPhaseBound))
      << log_->Count(true, "callback err : ") << " reports failed, e.g. "
      << log_->WaitFor(true, "callback err : ", milliseconds(0));
  EXPECT_TRUE(WaitUntil([&] { return e_->TEST_runList().Len() == 0; }, kPhaseBound));
  const auto reported = Clock::now();
  // A lane thread that the HTTP server added while the machine was busy
  // counts as a busy worker until it has idled for its time-out.
  EXPECT_TRUE(
      WaitUntil([&] { return internal::WorkerThreads() - internal::IdleWorkers() <= busy_before; },
                kPhaseBound));

  std::map<int64_t, int> per_log_id;
  std::map<int64_t, std::string> result_of;
  for (const RecordedRequest& r : admin_->RequestsEndingWith("/api/callback")) {
    const size_t at = r.body.find(R"("logId":)");
    ASSERT_NE(at, std::string::npos) << r.body;
    const int64_t log_id = std::strtoll(r.body.c_str() + at + 8, nullptr, 10);
    ++per_log_id[log_id];
    const size_t msg = r.body.find(R"("msg":")");
    result_of[log_id] = msg == std::string::npos ? r.body : r.body.substr(msg + 7);
  }
  EXPECT_EQ(per_log_id.size(), reports);
  int wrong = 0;
  auto expect_once = [&](int64_t log_id, std::string_view result) {
    if (per_log_id[log_id] != 1 || result_of[log_id] != std::string(result) + R"("}}])") {
      if (++wrong <= 10) {
        ADD_FAILURE() << "log id " << log_id << ": " << per_log_id[log_id]
                      << " reports, last: " << result_of[log_id];
      }
    }
  };
  for (int job = 1; job <= kRunsInFlight; ++job) {
    expect_once(job, "stopped");
    if (job % 2 == 1) expect_once(kCoverLogIds + job, "stopped");
  }
  for (int i = 0; i < kBurst; ++i) expect_once(kBurstLogIds + i, "ok");
  EXPECT_EQ(wrong, 0);

  // The worker threads go back to their idle level after the time-out.
  EXPECT_TRUE(WaitUntil([&] { return internal::WorkerThreads() <= busy_before; },
                        kIdleTimeout + kPhaseBound))
      << internal::WorkerThreads() << " worker threads, " << busy_before << " before";
  // And so does the process, but for the connections that the admin client
  // keeps open (and the stand-in admin's thread for each).
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threads_before + 64 + 8; }, kPhaseBound))
      << ProcessThreads() << " threads, " << threads_before << " before";
  const auto idle = Clock::now();

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  std::cout << "[ figures  ] " << kRunsInFlight << " runs in flight after " << ms(in_flight - start)
            << " ms; covered and killed in " << ms(killed - in_flight) << " ms; burst of " << kBurst
            << " in " << ms(burst - killed) << " ms; all " << reports << " reported after "
            << ms(reported - start) << " ms; threads idle after " << ms(idle - reported) << " ms\n";
}

}  // namespace
}  // namespace orvane::testing
