// The cost of a log line through the guard (a hand-off to the log thread and
// a wait for the line) against a call of the logger on the caller's thread,
// with a logger as cheap as the default one: one formatted line written to
// /dev/null and flushed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "logs/log_guard.h"

namespace {

class DevNullLogger final : public orvane::Logger {
 public:
  DevNullLogger() : out_(std::fopen("/dev/null", "we")) {}
  ~DevNullLogger() override {
    if (out_) std::fclose(out_);
  }
  void Error(std::string_view f, std::initializer_list<orvane::Arg> a) override { Write(f, a); }
  void Info(std::string_view f, std::initializer_list<orvane::Arg> a) override { Write(f, a); }

 private:
  void Write(std::string_view f, std::initializer_list<orvane::Arg> a) {
    std::string line = orvane::Sprintf(f, a);
    line += '\n';
    flockfile(out_);
    fwrite_unlocked(line.data(), 1, line.size(), out_);
    fflush_unlocked(out_);
    funlockfile(out_);
  }
  FILE* out_;
};

std::shared_ptr<orvane::Logger> Inner() {
  static auto inner = std::make_shared<DevNullLogger>();
  return inner;
}

// The line a run logs as it starts.
void Line(orvane::Logger& log, int64_t i) {
  log.Info("%s", {"任务[" + std::to_string(i) + "]开始执行:task.test"});
}

void BM_Inline(benchmark::State& state) {
  auto inner = Inner();
  int64_t i = 0;
  for (auto _ : state) {
    try {
      Line(*inner, ++i);
    } catch (...) {
    }
  }
}
BENCHMARK(BM_Inline)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_Guarded(benchmark::State& state) {
  static orvane::internal::GuardedLogger* guard = nullptr;
  if (state.thread_index() == 0) guard = new orvane::internal::GuardedLogger(Inner());
  int64_t i = 0;
  for (auto _ : state) Line(*guard, ++i);
  if (state.thread_index() == 0) {
    delete guard;
    guard = nullptr;
  }
}
BENCHMARK(BM_Guarded)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
