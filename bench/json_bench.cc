// JSON decode and encode of the records on the hot path.
#include <benchmark/benchmark.h>

#include "wire/dto.h"
#include "wire/replies.h"

namespace {

const std::string kRunReq =
    R"({"jobId":1024,"executorHandler":"task.test","executorParams":"a=1&b=2","executorBlockStrategy":"SERIAL_EXECUTION","executorTimeout":30,"logId":987654,"logDateTime":1700000000000,"glueType":"BEAN","glueSource":"","glueUpdatetime":1700000000000,"broadcastIndex":0,"broadcastTotal":1})";

void BM_DecodeRunReq(benchmark::State& state) {
  for (auto _ : state) {
    orvane::RunReq req;
    auto r = orvane::internal::Decode(kRunReq, req);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * kRunReq.size());
}
BENCHMARK(BM_DecodeRunReq);

void BM_EncodeCallback(benchmark::State& state) {
  orvane::RunReq req;
  orvane::internal::Decode(kRunReq, req);
  for (auto _ : state) {
    std::string body = orvane::internal::returnCall(req, 200, "test done");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeCallback);

}  // namespace
