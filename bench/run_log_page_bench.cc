// "/log" pages of a big run log: the first page against the last, with the
// line index the reader keeps, and the last page without it (a scan from the
// first byte, as after a restart).
//
// ORVANE_BENCH_LOG_LINES: lines in the log (default 10,000,000, about 70
// bytes each, as a run log's lines with their time prefix). The file is
// written once into ORVANE_BENCH_LOG_FILE (default
// /tmp/orvane-bench-big.log) and kept for the next run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire/dto.h"
#include "logs/run_log.h"
#include "logs/run_log_reader.h"

namespace {

using orvane::internal::ReadRunLogPage;

int64_t Lines() {
  const char* v = std::getenv("ORVANE_BENCH_LOG_LINES");
  return v && *v ? std::atoll(v) : 10'000'000;
}

// The log, written when missing or of another length.
const std::string& BigLog() {
  static const std::string path = [] {
    const char* v = std::getenv("ORVANE_BENCH_LOG_FILE");
    std::string p = v && *v ? v : "/tmp/orvane-bench-big.log";
    const std::string stamp = p + ".lines";
    const int64_t lines = Lines();
    if (std::FILE* f = std::fopen(stamp.c_str(), "r")) {
      long long had = 0;
      bool same = std::fscanf(f, "%lld", &had) == 1 && had == lines;
      std::fclose(f);
      struct stat st;
      if (same && ::stat(p.c_str(), &st) == 0) return p;
    }
    std::FILE* f = std::fopen(p.c_str(), "w");
    if (!f) std::abort();
    for (int64_t i = 1; i <= lines; ++i) {
      std::fprintf(f, "2024-03-05 12:00:00.%03d step %lld of the run, something done\n",
                   static_cast<int>(i % 1000), static_cast<long long>(i));
    }
    std::fclose(f);
    if (std::FILE* s = std::fopen(stamp.c_str(), "w")) {
      std::fprintf(s, "%lld\n", static_cast<long long>(lines));
      std::fclose(s);
    }
    return p;
  }();
  return path;
}

void Page(benchmark::State& state, int64_t from, bool cold) {
  const std::string& path = BigLog();
  ReadRunLogPage(path, Lines(), false);  // the index knows the whole file
  for (auto _ : state) {
    if (cold) orvane::internal::ForgetRunLogIndexes();
    auto res = ReadRunLogPage(path, from, false);
    if (res.Code != 200 || res.Content.ToLineNum < from) state.SkipWithError("no page");
    benchmark::DoNotOptimize(res);
  }
}

void BM_FirstPage(benchmark::State& state) { Page(state, 1, false); }
void BM_LastPage(benchmark::State& state) { Page(state, Lines() - 999, false); }
void BM_LastPageWithoutIndex(benchmark::State& state) { Page(state, Lines() - 999, true); }

}  // namespace

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPageWithoutIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
