// The JSON reader on every record kind, and the writer on what it read: no
// input may crash, read past its end, or make the writer emit text that the
// reader then rejects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dto.h"

namespace {

template <class T>
void Check(std::string_view input) {
  T record{};
  orvane::internal::DecodeResult r = orvane::internal::Decode(input, record);
  if (r.kind == orvane::internal::DecodeResult::kSyntax) return;
  // What was read must write as JSON that reads back without a syntax error.
  std::string written = orvane::internal::Encode(record);
  T again{};
  orvane::internal::DecodeResult back = orvane::internal::Decode(written, again);
  if (back.kind == orvane::internal::DecodeResult::kSyntax) std::abort();
  if (orvane::internal::Encode(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<orvane::RunReq>(input);
  Check<orvane::internal::killReq>(input);
  Check<orvane::LogReq>(input);
  Check<orvane::LogRes>(input);
  Check<orvane::LogResContent>(input);
  Check<orvane::internal::Registry>(input);
  Check<orvane::internal::callElement>(input);
  Check<orvane::internal::call>(input);
  Check<orvane::internal::ExecuteResult>(input);
  Check<orvane::internal::res>(input);
  return 0;
}
