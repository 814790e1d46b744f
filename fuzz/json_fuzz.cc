// The JSON reader on every record kind, and the writer on what it read: no
// input may crash, read past its end, or make the writer emit text that the
// reader then rejects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/dto.h"
#include "wire/json.h"

namespace {

template <class T>
void Check(std::string_view input, bool well_formed) {
  T record{};
  orvane::internal::DecodeResult r = orvane::internal::Decode(input, record);
  // Every record kind agrees with the validator on what is well formed.
  if ((r.kind == orvane::internal::DecodeResult::kSyntax) == well_formed) std::abort();
  if (!well_formed) return;
  // What was read must write as JSON that reads back without error, and
  // from then on writing and reading must be a fixed point. (Not after the
  // first write: an any-value member keeps the source text of a non-string
  // value, invalid UTF-8 included, which the writer then turns into \ufffd
  // escapes, and a second read gives U+FFFD written raw.)
  std::string written = orvane::internal::Encode(record);
  for (int round = 0; round < 2; ++round) {
    T again{};
    orvane::internal::DecodeResult back = orvane::internal::Decode(written, again);
    if (!back.ok()) std::abort();
    std::string rewritten = orvane::internal::Encode(again);
    if (round == 1 && rewritten != written) std::abort();
    written = std::move(rewritten);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool ok = orvane::internal::json::Validate(input).ok();
  Check<orvane::RunReq>(input, ok);
  Check<orvane::internal::killReq>(input, ok);
  Check<orvane::LogReq>(input, ok);
  Check<orvane::LogRes>(input, ok);
  Check<orvane::LogResContent>(input, ok);
  Check<orvane::internal::Registry>(input, ok);
  Check<orvane::internal::callElement>(input, ok);
  Check<orvane::internal::call>(input, ok);
  Check<orvane::internal::ExecuteResult>(input, ok);
  Check<orvane::internal::res>(input, ok);
  return 0;
}
