// JSON decode and encode of the records on the hot path.
#include <benchmark/benchmark.h>

#include "wire/dto.h"
#include "wire/json.h"
#include "wire/replies.h"

namespace {

// Input of the decode benchmark and source of the request in the callback one.
const std::string kRunReq =
    R"({"jobId":1024,"executorHandler":"task.test","executorParams":"a=1&b=2","executorBlockStrategy":"SERIAL_EXECUTION","executorTimeout":30,"logId":987654,"logDateTime":1700000000000,"glueType":"BEAN","glueSource":"","glueUpdatetime":1700000000000,"broadcastIndex":0,"broadcastTotal":1})";

// Each pass fills a new RunReq, so its construction is part of the time and no field carries over
// from the pass before.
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

// The request is decoded once, outside the timed loop, so only the building of the callback body
// is measured.
void BM_EncodeCallback(benchmark::State& state) {
  orvane::RunReq req;
  orvane::internal::Decode(kRunReq, req);
  for (auto _ : state) {
    std::string body = orvane::internal::returnCall(req, 200, "test done");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeCallback);

// A body whose strings carry escapes: the reader's decoding path (keys with
// escapes, \uXXXX and surrogate pairs) and its checking path (Validate, and
// SkipValue over members no record reads).
std::string EscapedBody() {
  std::string body = "{";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) body += ',';
    body += R"("k\u0065y)" + std::to_string(i) +
            R"(":"line one\nline \"two\"\t\u00e9\ud83d\ude00 and a plain tail of text")";
  }
  body += '}';
  return body;
}
// Built once at start-up, so neither benchmark below times it.
const std::string kEscaped = EscapedBody();

void BM_ValidateEscaped(benchmark::State& state) {
  for (auto _ : state) {
    orvane::internal::Status valid = orvane::internal::json::Validate(kEscaped);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(state.iterations() * kEscaped.size());
}
BENCHMARK(BM_ValidateEscaped);

void BM_ReadEscaped(benchmark::State& state) {
  namespace json = orvane::internal::json;
  for (auto _ : state) {
    // Reading advances the reader, so each pass needs a new one.
    json::Reader r(kEscaped);
    json::Kind kind;
    std::string value;
    // Summing the sizes gives the pass a result that depends on every string read, which
    // DoNotOptimize then keeps alive.
    size_t total = 0;
    if (r.PeekKind(&kind) && r.BeginObject()) {
      std::string_view key;
      while (r.NextMember(&key)) {
        total += key.size();
        if (r.ReadString(&value)) total += value.size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  // Counts the bytes of the escaped text, not of the decoded strings, so the rate compares
  // directly with BM_ValidateEscaped.
  state.SetBytesProcessed(state.iterations() * kEscaped.size());
}
BENCHMARK(BM_ReadEscaped);

}  // namespace
