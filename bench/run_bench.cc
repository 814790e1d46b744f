// Figures of the run path, in process against a stand-in admin on loopback:
//   1. accepted runs per second on "/run" (HTTP, keep-alive clients), with a
//      trivial task, until every callback has reached the admin;
//   2. admin client calls per second (callbacks) from many threads;
//   3. peak RSS with N runs sleeping at once, and RSS per run.
// Usage: orvane_run_bench [runs=20000] [clients=8] [sleepers=10000]
// ORVANE_BENCH_WORKER_POLLS: how long a finished worker looks for new work
// before it sleeps (see SetWorkerPolls; default 0, a wake-up per run).
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_client.h"
#include "executor/executor.h"
#include "support/fake_admin.h"
#include "support/http_client.h"
#include "base/worker.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::testing::FakeAdmin;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Quiet final : public orvane::Logger {
 public:
  void Error(std::string_view, std::initializer_list<orvane::Arg>) override {}
  void Info(std::string_view, std::initializer_list<orvane::Arg>) override {}
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  int sleepers = argc > 3 ? std::atoi(argv[3]) : 10000;
  // The "req = " line of every run would dominate: send standard output away.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  if (const char* polls = std::getenv("ORVANE_BENCH_WORKER_POLLS"); polls && *polls) {
    orvane::internal::SetWorkerPolls(std::atoi(polls));
  }

  FakeAdmin admin;
  auto e = orvane::internal::NewExecutorForTest(
      {orvane::ServerAddr(admin.BaseUrl()), orvane::ExecutorIp("127.0.0.1"),
       orvane::ExecutorPort("0"), orvane::SetLogger(std::make_shared<Quiet>())},
      {});
  e->Init();
  e->TEST_StopRegistry();
  e->RegTask("trivial", [](const orvane::Context&, const orvane::RunReq&) { return std::string("ok"); });
  e->RegTask("sleep", [](const orvane::Context& c, const orvane::RunReq&) {
    c.Wait();
    return std::string("woke");
  });
  std::thread server([&] { e->Run(); });
  uint16_t port = e->TEST_WaitServing(std::chrono::seconds(10));

  // 1. Accepted runs per second.
  {
    std::atomic<int> next{0}, accepted{0};
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        orvane::testing::HttpClient client;
        client.Connect(port);
        for (int i; (i = next++) < runs;) {
          orvane::testing::ClientRequest r;
          r.method = "POST";
          r.target = "/run";
          r.body = R"({"jobId":)" + std::to_string(i) + R"(,"executorHandler":"trivial","logId":1})";
          if (client.RoundTrip(r).body == R"({"code":200,"msg":""})") ++accepted;
        }
      });
    }
    for (auto& t : ts) t.join();
    auto replied = Clock::now();
    admin.WaitForRequests("/api/callback", accepted, std::chrono::seconds(120));
    auto done = Clock::now();
    std::fprintf(stderr, "run: %d accepted of %d by %d clients: %.0f runs/s accepted, %.0f runs/s with callbacks delivered\n",
                 accepted.load(), runs, clients, accepted / Seconds(replied - start),
                 accepted / Seconds(done - start));
  }

  // 2. Admin client calls per second.
  {
    orvane::internal::AdminClient client({admin.BaseUrl(), "", std::chrono::nanoseconds(0)});
    const int kThreads = 16, kEach = 1000;
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) client.Post("/api/callback", R"([{"logId":1}])");
      });
    }
    for (auto& t : ts) t.join();
    std::fprintf(stderr, "admin client: %.0f calls/s (%d threads)\n",
                 kThreads * kEach / Seconds(Clock::now() - start), kThreads);

    // The same calls started at once from one thread, as the run workers
    // report: each outcome arrives on the client's sender thread.
    const int kAsync = kThreads * kEach;
    std::atomic<int> done{0};
    start = Clock::now();
    for (int i = 0; i < kAsync; ++i) {
      client.PostAsync("/api/callback", R"([{"logId":1}])",
                       [&](orvane::internal::PostResult) { ++done; });
    }
    while (done < kAsync) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fprintf(stderr, "admin client: %.0f asynchronous calls/s (%d started at once)\n",
                 kAsync / Seconds(Clock::now() - start), kAsync);
  }

  // 3. Runs sleeping at once.
  {
    admin.Clear();
    long before = RssKiB();
    size_t threads_before = orvane::internal::WorkerThreads();
    auto start = Clock::now();
    for (int i = 0; i < sleepers; ++i) {
      orvane::internal::RouteRequest r;
      r.body = R"({"jobId":)" + std::to_string(1'000'000 + i) + R"(,"executorHandler":"sleep"})";
      orvane::internal::StringReplyWriter w;
      e->runTask(w, r);
    }
    long peak = RssKiB();
    std::fprintf(stderr, "sleepers: %d runs in flight after %.2f s, worker threads %zu -> %zu, RSS %ld KiB -> %ld KiB: %.1f KiB per run\n",
                 sleepers, Seconds(Clock::now() - start), threads_before,
                 orvane::internal::WorkerThreads(), before, peak,
                 double(peak - before) / sleepers);
    for (int i = 0; i < sleepers; ++i) {
      orvane::internal::RouteRequest r;
      r.body = R"({"jobId":)" + std::to_string(1'000'000 + i) + "}";
      orvane::internal::StringReplyWriter w;
      e->killTask(w, r);
    }
    admin.WaitForRequests("/api/callback", sleepers, std::chrono::seconds(120));
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "sleepers: all reported; peak RSS of the process %ld KiB\n", ru.ru_maxrss);
  }
  e->TEST_Stop();
  server.join();
  return 0;
}
