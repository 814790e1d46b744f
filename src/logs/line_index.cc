#include "logs/line_index.h"

#include <algorithm>
#include <cstring>

namespace orvane::internal {

namespace {
constexpr size_t kHead = 64;
}  // namespace

LineIndex::LineIndex(int64_t stride, size_t max_marks)
    : first_stride_(stride < 1 ? 1 : stride),
      max_marks_(max_marks < 2 ? 2 : max_marks),
      stride_(first_stride_) {}

LineIndex::Mark LineIndex::Seek(int64_t line) const {
  std::scoped_lock lock(mu_);
  if (line <= 1) return {};
  // The frontier (the start of the first line not yet ended) is often
  // closer than the last mark: a reader following a growing log.
  if (line >= lines_ + 1) return {lines_ + 1, line_start_};
  const size_t k = static_cast<size_t>((line - 1) / stride_);
  if (k >= marks_.size()) return {};  // not reached: marks_ covers every counted line
  return {static_cast<int64_t>(k) * stride_ + 1, marks_[k]};
}

void LineIndex::Learn(uint64_t offset, std::string_view bytes) {
  std::scoped_lock lock(mu_);
  if (offset > counted_) return;  // a gap: what lies between is unknown
  const uint64_t skip = counted_ - offset;
  if (skip >= bytes.size()) return;
  const char* p = bytes.data() + skip;
  const char* const end = bytes.data() + bytes.size();
  const uint64_t base = offset;  // file offset of bytes[0]
  if (head_.size() < kHead && counted_ == head_.size()) {
    head_.append(p, std::min<size_t>(kHead - head_.size(), static_cast<size_t>(end - p)));
  }
  if (marks_.empty()) marks_.push_back(0);
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) break;
    ++lines_;
    line_start_ = base + static_cast<uint64_t>(nl + 1 - bytes.data());
    if (lines_ % stride_ == 0) {
      if (marks_.size() == max_marks_) {
        // Thinned out: the even marks stay, at twice the stride.
        size_t kept = 0;
        for (size_t k = 0; k < marks_.size(); k += 2) marks_[kept++] = marks_[k];
        marks_.resize(kept);
        stride_ *= 2;
      }
      if (lines_ % stride_ == 0) marks_.push_back(line_start_);
    }
    p = nl + 1;
  }
  counted_ = offset + bytes.size();
}

std::string LineIndex::Head() const {
  std::scoped_lock lock(mu_);
  return head_;
}

void LineIndex::Reset() {
  std::scoped_lock lock(mu_);
  head_.clear();
  stride_ = first_stride_;
  marks_.clear();
  lines_ = 0;
  line_start_ = 0;
  counted_ = 0;
}

uint64_t LineIndex::counted() const {
  std::scoped_lock lock(mu_);
  return counted_;
}

int64_t LineIndex::lines() const {
  std::scoped_lock lock(mu_);
  return lines_;
}

int64_t LineIndex::stride() const {
  std::scoped_lock lock(mu_);
  return stride_;
}

}  // namespace orvane::internal
