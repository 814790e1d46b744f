// Context::Log: lines per second into one run log, from one and from eight
// threads of the run (each line is one write under the log's lock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "orvane/task.h"
#include "logs/run_log.h"
#include "runs/task.h"

namespace {

// One run log shared by every thread of a benchmark, in a folder of its own.
struct Run {
  Run() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    auto made = orvane::Context::WithCancel();
    cxt = made.first;
    orvane::internal::AttachRunLog(cxt, std::make_shared<orvane::internal::RunLog>(
                                            dir + "/2024-01-01/1.log", nullptr));
  }
  ~Run() {
    cxt = orvane::Context();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  orvane::Context cxt;
};

Run* shared_run = nullptr;

void BM_ContextLog(benchmark::State& state) {
  if (state.thread_index() == 0) shared_run = new Run;
  const std::string line = "processed record 12345 of 99999: ok";
  for (auto _ : state) shared_run->cxt.Log(line);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_run;
    shared_run = nullptr;
  }
}
BENCHMARK(BM_ContextLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_ContextLogf(benchmark::State& state) {
  if (state.thread_index() == 0) shared_run = new Run;
  int i = 0;
  for (auto _ : state) shared_run->cxt.Logf("step %d of %d: %s", {++i, 1000, "ok"});
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_run;
    shared_run = nullptr;
  }
}
BENCHMARK(BM_ContextLogf)->Threads(1)->UseRealTime();

// Without a run log (no LogDir): what the calls cost a task then.
void BM_ContextLogDropped(benchmark::State& state) {
  auto [cxt, cancel] = orvane::Context::WithCancel();
  const std::string line = "processed record 12345 of 99999: ok";
  for (auto _ : state) cxt.Log(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextLogDropped);

}  // namespace
