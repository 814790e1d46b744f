// LineIndex: where the lines of an append-only text file start, one mark
// every `stride` lines, so that a reader looking for line N starts reading at
// most `stride` lines before it instead of at the first byte.
//
// The index learns only from bytes that were in the file at known offsets:
// a writer passes what it appended and where, a reader what it read. Pieces
// must come in file order: one that starts past what was already counted is
// ignored (the index stays behind, and the next reader who passes there
// fills the gap). A piece that overlaps what was counted adds only its new
// bytes. Lines are counted at their '\n': a last line without one is not
// counted until its end comes.
//
// The marks are bounded: when there are `max_marks` of them the stride
// doubles and every other mark goes, so a file of any length costs at most
// `max_marks` offsets.
//
// Thread-safe: every member may be called from any thread.
#ifndef ORVANE_SRC_LOGS_LINE_INDEX_H_
#define ORVANE_SRC_LOGS_LINE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::internal {

class LineIndex {
 public:
  // Line `line` (from 1) starts at byte `offset`.
  struct Mark {
    int64_t line = 1;
    uint64_t offset = 0;
  };

  // REQUIRES: stride >= 1, max_marks >= 2.
  explicit LineIndex(int64_t stride = 4096, size_t max_marks = 16384);

  // The known line start closest at or before `line` (line 1 at byte 0 when
  // nothing closer is known).
  Mark Seek(int64_t line) const;
  // `bytes` are the file's bytes from `offset` on.
  void Learn(uint64_t offset, std::string_view bytes);
  // The first bytes counted (up to 64): a reader compares them with the
  // file's to tell a rewritten file from the one the index was made from.
  std::string Head() const;
  // Forgets everything: the file was cut or replaced.
  void Reset();

  // Bytes counted so far: the file is known to be at least this long.
  uint64_t counted() const;
  // Complete lines counted so far.
  int64_t lines() const;
  // The current stride (grows as marks are thinned out).
  int64_t stride() const;

 private:
  const int64_t first_stride_;
  const size_t max_marks_;
  mutable std::mutex mu_;
  int64_t stride_;                // guarded by mu_
  std::vector<uint64_t> marks_;   // guarded by mu_: marks_[k] is where line k * stride_ + 1 starts
  int64_t lines_ = 0;             // guarded by mu_: lines ended by a counted '\n'
  uint64_t line_start_ = 0;       // guarded by mu_: where line lines_ + 1 starts
  uint64_t counted_ = 0;          // guarded by mu_: [line_start_, counted_) holds no '\n'
  std::string head_;              // guarded by mu_: the first bytes counted
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_LINE_INDEX_H_
