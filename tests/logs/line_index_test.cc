#include "logs/line_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wire/dto.h"
#include "logs/run_log.h"
#include "logs/run_log_reader.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using internal::ForgetRunLogIndexes;
using internal::LineIndex;
using internal::PageBounds;
using internal::ReadRunLogPage;
using internal::RunLog;
using internal::RunLogFileOf;

// Where each line of `text` starts: starts[i] is line i + 1.
std::vector<uint64_t> LineStarts(const std::string& text) {
  std::vector<uint64_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Lines of assorted lengths, empty ones among them, numbered.
std::string Lines(int from, int to, const std::string& tail = "") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += i % 11 == 0 ? "" : "line " + std::to_string(i) + std::string(i % 13, '.');
    out += '\n';
  }
  return out + tail;
}

// Every answer of Seek names a true line start, at or before the line asked
// for and within a stride of it (or the start of the first line not ended).
void ExpectSeeksAgree(const LineIndex& index, const std::string& text) {
  const std::vector<uint64_t> starts = LineStarts(text.substr(0, index.counted()));
  const int64_t ended = static_cast<int64_t>(starts.size()) - 1;
  ASSERT_EQ(index.lines(), ended);
  for (int64_t line = 1; line <= ended + 3; ++line) {
    LineIndex::Mark m = index.Seek(line);
    ASSERT_GE(m.line, 1) << line;
    ASSERT_LE(m.line, std::min(line, ended + 1)) << line;
    ASSERT_EQ(m.offset, starts[m.line - 1]) << line;
    if (line <= ended + 1) {
      ASSERT_LT(line - m.line, index.stride()) << line;
    }
  }
}

TEST(LineIndexTest, SeekAgreesWithAScanHoweverTheBytesCome) {
  const std::string text = Lines(1, 300, "half a li");
  struct Row {
    const char* name;
    int64_t stride;
    size_t max_marks;
    size_t piece;    // bytes per Learn
    size_t overlap;  // each piece starts this many bytes before the last one's end
  } rows[] = {
      {"all at once", 4, 1000, text.size(), 0},
      {"a byte at a time", 4, 1000, 1, 0},
      {"pieces ending inside lines", 5, 1000, 7, 0},
      {"overlapping pieces", 5, 1000, 23, 9},
      {"stride of one", 1, 1000, 64, 0},
      {"thinned marks", 2, 6, 17, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LineIndex index(r.stride, r.max_marks);
    for (size_t at = 0;;) {  // REQUIRES: overlap < piece
      const size_t n = std::min(r.piece, text.size() - at);
      index.Learn(at, std::string_view(text).substr(at, n));
      if (at + n == text.size()) break;
      at += n - r.overlap;
    }
    EXPECT_EQ(index.counted(), text.size());
    ExpectSeeksAgree(index, text);
    if (r.max_marks < 1000) {
      EXPECT_GT(index.stride(), r.stride);  // doubled on the way
    }
  }
}

TEST(LineIndexTest, APieceAfterAGapIsIgnoredUntilTheGapIsFilled) {
  const std::string text = Lines(1, 40);
  const size_t a = 100, b = 200;
  LineIndex index(4);
  index.Learn(0, std::string_view(text).substr(0, a));
  index.Learn(b, std::string_view(text).substr(b));  // what lies in [a, b) is unknown
  EXPECT_EQ(index.counted(), a);
  ExpectSeeksAgree(index, text);
  index.Learn(a, std::string_view(text).substr(a));
  EXPECT_EQ(index.counted(), text.size());
  ExpectSeeksAgree(index, text);
  index.Reset();
  EXPECT_EQ(index.counted(), 0u);
  EXPECT_EQ(index.Seek(30).offset, 0u);
}

// ---------------------------------------------------------------- pages

void Append(const std::string& path, const std::string& data, int flags = O_APPEND) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The page a reader without any index gets: a scan from the first byte.
LogRes Linear(const std::string& path, int64_t from, PageBounds bounds) {
  ForgetRunLogIndexes();
  return ReadRunLogPage(path, from, false, bounds);
}

// Pages from each start in `froms`, read with whatever the index knows now,
// equal the pages of a linear scan.
void ExpectPagesAgree(const std::string& path, const std::vector<int64_t>& froms,
                      PageBounds bounds = {300, 16 * 1024}) {
  std::vector<LogRes> indexed;
  for (int64_t from : froms) indexed.push_back(ReadRunLogPage(path, from, false, bounds));
  for (size_t i = 0; i < froms.size(); ++i) {
    SCOPED_TRACE("from " + std::to_string(froms[i]));
    LogRes want = Linear(path, froms[i], bounds);
    EXPECT_EQ(indexed[i].Code, 200);
    EXPECT_EQ(indexed[i].Content.LogContent, want.Content.LogContent);
    EXPECT_EQ(indexed[i].Content.FromLineNum, want.Content.FromLineNum);
    EXPECT_EQ(indexed[i].Content.ToLineNum, want.Content.ToLineNum);
    EXPECT_EQ(indexed[i].Content.IsEnd, want.Content.IsEnd);
  }
}

const std::vector<int64_t> kStarts = {1,    2,     4095,  4096,  4097,  4098,  8192,  8193,
                                      9000, 12288, 12289, 19999, 20000, 20001, 20002, 30000};

TEST(RunLogIndexTest, DeepPagesAgreeWithALinearScan) {
  TempDir tmp;
  const std::string path = tmp / "big.log";
  Append(path, Lines(1, 19999, "the last line, not ended"));
  // The index fills on the first deep read; then the table is read forwards
  // and backwards, each page against a scan from the first byte.
  LogRes last = ReadRunLogPage(path, 19990, false);
  EXPECT_EQ(last.Content.ToLineNum, 20000);
  EXPECT_EQ(last.Content.LogContent.substr(last.Content.LogContent.rfind('\n') + 1),
            "the last line, not ended");
  ExpectPagesAgree(path, kStarts);
  ExpectPagesAgree(path, {kStarts.rbegin(), kStarts.rend()});
  LogRes page = ReadRunLogPage(path, 4097, false, {1, 1000});
  EXPECT_EQ(page.Content.LogContent, "line 4097" + std::string(4097 % 13, '.'));
}

TEST(RunLogIndexTest, LinesAppendedAfterTheIndexWasBuiltAreFound) {
  TempDir tmp;
  const std::string path = tmp / "grows.log";
  Append(path, Lines(1, 9000, "half of line 9"));
  ReadRunLogPage(path, 9001, false);  // counted up to the end, the half line too
  Append(path, "001 ended\n" + Lines(9002, 20500));
  ExpectPagesAgree(path, {9000, 9001, 9002, 12288, 12289, 20500, 20501});
  LogRes page = ReadRunLogPage(path, 9001, false, {1, 1000});
  EXPECT_EQ(page.Content.LogContent, "half of line 9001 ended");
}

TEST(RunLogIndexTest, ARewrittenFileIsNotReadThroughTheOldIndex) {
  TempDir tmp;
  auto times = [](int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  // Short lines first, so that the marks and the counted end sit on even
  // bytes; the rewritten files are as long or shorter, with their line ends
  // elsewhere but still one before the old counted end.
  const std::string before = times(12000, "x\n");
  struct Row {
    const char* name;
    std::string after;
  } rows[] = {
      {"cut shorter", times(1000, "ab\n")},
      {"as long, other lines", times(3000, "123456789\n")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = tmp / (std::string(r.name) + ".log");
    Append(path, before);
    ReadRunLogPage(path, 12001, false);
    Append(path, r.after, O_TRUNC);
    ExpectPagesAgree(path, {1, 999, 1000, 1001, 3000, 3001, 4097, 8193, 12000, 12001, 12002});
  }
}

// Lines a run writes are counted as they go out: a deep page needs no scan
// of what came before. After a restart the index is gone, the pages are
// still right, and what the run writes after a reader caught up is counted
// again.
TEST(RunLogIndexTest, RunsFeedTheIndexAndARestartFallsBackToScanning) {
  TempDir tmp;
  const std::string path = tmp / "run.log";
  struct stat st;
  {
    RunLog log(path, nullptr);
    ASSERT_TRUE(log.ok());
    for (int i = 1; i <= 9000; ++i) log.Append("step " + std::to_string(i));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto index = RunLogFileOf(st.st_dev, st.st_ino).index;
    EXPECT_EQ(index->lines(), 9000);
    EXPECT_EQ(index->counted(), static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(index->Seek(8200).line, 8193);
  }
  ForgetRunLogIndexes();  // as a new process
  RunLog again(path, nullptr);
  for (int i = 9001; i <= 9100; ++i) again.Append("step " + std::to_string(i));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto index = RunLogFileOf(st.st_dev, st.st_ino).index;
  EXPECT_EQ(index->lines(), 0);  // the run's lines lie after a part never counted
  ExpectPagesAgree(path, {1, 4097, 8193, 9050, 9101});
  index = RunLogFileOf(st.st_dev, st.st_ino).index;
  ReadRunLogPage(path, 9101, false);
  again.Append("step 9101\nstep 9102");
  EXPECT_EQ(index->lines(), 9102);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(index->counted(), static_cast<uint64_t>(st.st_size));
}

}  // namespace
}  // namespace orvane::testing
