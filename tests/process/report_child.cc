// report-child: an executor as a process of its own, for the tests that kill
// or signal it. Usage:
//   report-child <admin base URL> <log dir or -> <drain ms> <stop flush ms> <connect bound ms>
// It serves on 127.0.0.1 at a free port and prints "port <n>" once serving,
// then "run returned" when Run has returned, and exits then (with
// ORVANE_CHILD_LINGER set, it stays until killed, its runs going on); a
// second stop signal cuts its stop short in any phase. Tasks: "quick"
// returns at once; "watch" waits until its run is cancelled (or 60 s), and
// reports so; "late" waits until the file "<log dir>/go" is there (or 60 s).
#include <cstdio>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "executor/executor.h"
#include "orvane/executor.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: report-child URL DIR DRAIN_MS FLUSH_MS CONNECT_MS\n");
    return 2;
  }
  using std::chrono::milliseconds;
  std::vector<orvane::Option> opts = {
      orvane::ServerAddr(argv[1]), orvane::ExecutorIp("127.0.0.1"), orvane::ExecutorPort("0"),
      orvane::DrainTimeout(milliseconds(std::atoi(argv[3]))),
      orvane::StopFlush(milliseconds(std::atoi(argv[4]))),
      // As the agent: a second signal cuts the stop short in every phase.
      orvane::SecondStopCuts(true)};
  if (std::string(argv[2]) != "-") opts.push_back(orvane::LogDir(argv[2]));
  orvane::internal::Tuning t;
  t.registry_interval = milliseconds(300);
  t.admin_connect_bound = milliseconds(std::atoi(argv[5]));
  t.admin_overall_bound = milliseconds(std::atoi(argv[5]) + 500);
  t.report_first_backoff = milliseconds(100);
  t.report_max_backoff = milliseconds(300);
  t.drain_grace = milliseconds(300);
  auto e = orvane::internal::NewExecutorForTest(opts, t);
  e->Init();
  e->RegTask("quick", [](const orvane::Context&, const orvane::RunReq& p) {
    return "done " + std::to_string(p.JobID);
  });
  e->RegTask("watch", [](const orvane::Context& cxt, const orvane::RunReq& p) {
    (void)cxt.WaitFor(std::chrono::seconds(60));
    return "watched " + std::to_string(p.JobID);
  });
  const std::string go = std::string(argv[2]) + "/go";
  e->RegTask("late", [go](const orvane::Context&, const orvane::RunReq& p) {
    for (int i = 0; i < 6000 && ::access(go.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "late " + std::to_string(p.JobID);
  });
  std::thread([e] {
    const uint16_t port = e->TEST_WaitServing(std::chrono::seconds(30));
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }).detach();
  (void)e->Run();
  std::printf("run returned\n");
  std::fflush(stdout);
  if (std::getenv("ORVANE_CHILD_LINGER") != nullptr) {
    for (;;) ::pause();
  }
  std::_Exit(0);  // runs still going must not hold the exit
}
