/*
 * Follows a run log from the writing side to the reading side. RunLog appends lines with a time
 * prefix to a file, and the writing tests check that file through Texts, which cuts the prefix
 * off. The paging tests write plain files instead, so the expected content is exact to the byte,
 * and they pass the growing flag by hand. While a log grows, the reader holds back both the end
 * mark and an unfinished last line. The last test joins the two sides: BeginRunLog and EndRunLog
 * write what FileLogHandler then serves.
 */
#include "logs/run_log.h"
#include "runs/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "wire/dto.h"
#include "orvane/file_log_handler.h"
#include "logs/run_log_reader.h"
#include "support/calendar.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using internal::PageBounds;
using internal::ReadRunLogPage;
using internal::RunLog;
using internal::RunLogPath;

constexpr size_t kPrefix = 24;  // "yyyy-MM-dd HH:MM:SS.mmm "

// The lines of a run log without their time prefixes.
std::vector<std::string> Texts(const std::string& path) {
  std::vector<std::string> out;
  // A line shorter than the prefix is kept whole, so a malformed line shows up in the comparison
  // instead of making substr throw.
  for (const std::string& l : FileLines(path)) out.push_back(l.size() >= kPrefix ? l.substr(kPrefix) : l);
  return out;
}

TEST(RunLogPathTest, DateFolderAndName) {
  // Widened before the multiplication, since milliseconds since the epoch do not fit in 32 bits.
  // The extra 123 ms must not change the folder.
  const int64_t march5 = int64_t{LocalNoon(2024, 3, 5)} * 1000 + 123;
  // The acceptance time lies on another day than march5, so the folder in each row tells which of
  // the two dates was used.
  const std::time_t jan2 = LocalNoon(2025, 1, 2);
  struct Row {
    std::string dir;
    int64_t id;
    int64_t date_ms;
    std::string want;
  } rows[] = {
      {"/logs", 7, march5, "/logs/2024-03-05/7.log"},
      {"/logs/", 7, march5, "/logs/2024-03-05/7.log"},
      {"rel", -3, march5, "rel/2024-03-05/-3.log"},
      {"/logs", 9, 0, "/logs/2025-01-02/9.log"},   // no date: the day of acceptance
      {"/logs", 9, -5, "/logs/2025-01-02/9.log"},  // nor a date before the epoch
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(RunLogPath(r.dir, r.id, r.date_ms, jan2), r.want);
  }
}

TEST(RunLogTest, MakesPrivateFoldersAndWritesPrefixedLines) {
  TempDir tmp;
  const std::string path = tmp / "a/b/2024-03-05/7.log";
  {
    // The inner scope destroys this log before the file is examined and before the same path is
    // opened again below.
    RunLog log(path, nullptr);
    ASSERT_TRUE(log.ok());
    log.Append("first");
    log.Append("two\nlines\n");  // a trailing newline adds no empty line
    log.Append("");
    log.Append("100% %d");
  }
  struct stat st;
  ASSERT_EQ(::stat((tmp / "a/b/2024-03-05").c_str(), &st), 0);
  // st_mode carries the file type as well; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> lines = FileLines(path);
  // Four calls make five lines: one for "first", two for the text with a newline inside, one for
  // the empty text and one for the last.
  ASSERT_EQ(lines.size(), 5u);
  // regex_match must cover the whole line, so even the empty text needs its full prefix with the
  // space at the end; the closing .* then matches nothing.
  const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
  EXPECT_EQ(Texts(path), (std::vector<std::string>{"first", "two", "lines", "", "100% %d"}));

  // Opened again (a restart), the file is appended to.
  RunLog again(path, nullptr);
  // The file is read while this log is still open, so a line has to be in the file by the time
  // Append returns.
  again.Append("more");
  EXPECT_EQ(Texts(path).back(), "more");
}

TEST(RunLogTest, ConcurrentWritersNeverMixWithinALine) {
  TempDir tmp;
  const std::string path = tmp / "d/1.log";
  RunLog log(path, nullptr);
  constexpr int kThreads = 8, kLines = 300;
  const std::string payload(5000, 'p');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while earlier threads run. What is taken by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Append(std::to_string(t) + ":" + std::to_string(i) + ":" + payload);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> texts = Texts(path);
  ASSERT_EQ(texts.size(), size_t{kThreads * kLines});
  std::set<std::string> seen;
  std::vector<int> next(kThreads, 0);
  for (const std::string& t : texts) {
    // Without any colon a is npos, a + 1 wraps to 0 and b becomes npos too, so the one check below
    // covers both searches before stoi runs.
    size_t a = t.find(':'), b = t.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << t.substr(0, 40);
    int th = std::stoi(t.substr(0, a)), i = std::stoi(t.substr(a + 1, b - a - 1));
    EXPECT_EQ(t.substr(b + 1), payload);
    // next[th] is the index expected from that thread, starting at 0. A lost, repeated or swapped
    // line breaks the sequence at that point.
    EXPECT_EQ(i, next[th]++) << "a thread's lines keep their order";
  }
}

TEST(RunLogTest, GrowingUntilEndedOrDestroyed) {
  TempDir tmp;
  const std::string a = tmp / "d/1.log", b = tmp / "d/2.log";
  // Held by pointer so that the test can destroy it at a chosen moment without calling End, which
  // is the other way for a log to stop growing.
  auto first = std::make_unique<RunLog>(a, nullptr);
  {
    RunLog second(b, nullptr);
    EXPECT_TRUE(internal::RunLogGrowing(a));
    EXPECT_TRUE(internal::RunLogGrowing(b));
    // The file counts, not how its path is spelt.
    EXPECT_TRUE(internal::RunLogGrowing(tmp.path() + "//d/./2.log"));
    EXPECT_FALSE(internal::RunLogGrowing(tmp / "d/3.log"));
    second.End();
    // A second End, and the destructor after it, must change nothing; b is checked again at the
    // end of the test.
    second.End();
    EXPECT_FALSE(internal::RunLogGrowing(b));
  }
  // Two logs on one path (a log id run twice): growing until both ended.
  auto twin = std::make_unique<RunLog>(a, nullptr);
  first.reset();
  // Destroying one of two logs on the same file must not clear the mark while the other is open,
  // so a plain yes or no per file would not do.
  EXPECT_TRUE(internal::RunLogGrowing(a));
  twin.reset();
  EXPECT_FALSE(internal::RunLogGrowing(a));
  EXPECT_FALSE(internal::RunLogGrowing(b));
}

TEST(RunLogTest, AFileThatCannotBeMadeCostsOneErrorLine) {
  TempDir tmp;
  // A regular file where a folder is needed makes creation fail whatever the user's rights, root
  // included, which a folder without write permission would not.
  WriteFile(tmp / "file", "x");
  auto log = std::make_shared<CaptureLogger>();
  RunLog run_log(tmp / "file/2024-03-05/1.log", log);  // a folder under a file
  EXPECT_FALSE(run_log.ok());
  run_log.Append("lost");
  run_log.Append("lost too");
  // The failed open is what gets reported. The two lost lines add no errors of their own, so a run
  // that logs a lot does not flood the application's logger.
  ASSERT_EQ(log->Errors().size(), 1u);
  EXPECT_NE(log->Errors()[0].find("run log open " + (tmp / "file/2024-03-05/1.log")),
            std::string::npos)
      << log->Errors()[0];
}

TEST(RunLogTest, ContextLogGoesToTheAttachedLogOnly) {
  TempDir tmp;
  // Contexts without a run log accept the calls.
  Context plain;
  plain.Log("dropped");
  plain.Logf("dropped %d", {1});
  auto [bare, cancel_bare] = Context::WithCancel();
  bare.Log("dropped");

  auto [cxt, cancel] = Context::WithCancel();
  auto log = std::make_shared<RunLog>(tmp / "d/5.log", nullptr);
  internal::AttachRunLog(cxt, log);
  // Copied after the log was attached, so the copy and cxt write to the same file, in the order of
  // the calls.
  Context copy = cxt;
  copy.Log("plain 100%");
  cxt.Logf("step %d of %d: %s", {2, 3, "x"});
  // A missing argument leaves a marker in the line; the line itself is still written.
  cxt.Logf("%d", {});
  EXPECT_EQ(internal::RunLogOf(copy), log);
  EXPECT_EQ(Texts(tmp / "d/5.log"),
            (std::vector<std::string>{"plain 100%", "step 2 of 3: x", "%!d(MISSING)"}));
}

// ---------------------------------------------------------------- reading

TEST(RunLogReaderTest, Pages) {
  TempDir tmp;
  struct Row {
    const char* name;
    std::string data;
    int64_t from;
    bool growing;
    // Lines first, then bytes of content. Newlines between lines count, the one after the last
    // line does not: "aa\nbb" takes 5 bytes and fits a bound of 5, while "cc" would bring it to 8,
    // past a bound of 6.
    PageBounds bounds;
    std::string content;
    int64_t from_out, to;
    // Says that no further line follows, not that the text is complete: the row cut between
    // characters loses its third letter and still ends, because its single line was reached.
    bool end;
  } rows[] = {
      {"whole", "a\nb\nc\nd\ne\n", 1, false, {}, "a\nb\nc\nd\ne", 1, 5, true},
      {"from below 1", "a\nb\n", -4, false, {}, "a\nb", 1, 2, true},
      {"later page", "a\nb\nc\nd\ne\n", 3, false, {}, "c\nd\ne", 3, 5, true},
      {"still growing", "a\nb\n", 1, true, {}, "a\nb", 1, 2, false},
      {"past the end", "a\nb\nc\n", 9, false, {}, "", 9, 3, true},
      {"past the end, growing", "a\nb\nc\n", 4, true, {}, "", 4, 3, false},
      {"empty, growing", "", 1, true, {}, "", 1, 0, false},
      {"empty lines count", "a\n\n\nb\n", 2, false, {}, "\n\nb", 2, 4, true},
      {"line bound", "a\nb\nc\nd\ne\n", 1, false, {2, 1 << 20}, "a\nb", 1, 2, false},
      {"line bound, last page", "a\nb\nc\nd\ne\n", 4, false, {2, 1 << 20}, "d\ne", 4, 5, true},
      {"byte bound", "aa\nbb\ncc\n", 1, false, {1000, 6}, "aa\nbb", 1, 2, false},
      {"byte bound, exact", "aa\nbb\n", 1, false, {1000, 5}, "aa\nbb", 1, 2, true},
      {"line longer than a page", "0123456789\nb\n", 1, false, {1000, 4}, "0123", 1, 1, false},
      {"after the long line", "0123456789\nb\n", 2, false, {1000, 4}, "b", 2, 2, true},
      {"cut between characters", "ééé\n", 1, false, {1000, 5}, "éé", 1, 1, true},
      {"unfinished last line, ended", "a\nb", 1, false, {}, "a\nb", 1, 2, true},
      {"unfinished last line, growing", "a\nb", 1, true, {}, "a", 1, 1, false},
      {"unfinished line past the end", "a\nb", 3, false, {}, "", 3, 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = tmp / (std::string(r.name) + ".log");
    WriteFile(path, r.data);
    LogRes res = ReadRunLogPage(path, r.from, r.growing, r.bounds);
    EXPECT_EQ(res.Code, 200);
    EXPECT_EQ(res.Msg, "");
    EXPECT_EQ(res.Content.LogContent, r.content);
    EXPECT_EQ(res.Content.FromLineNum, r.from_out);
    EXPECT_EQ(res.Content.ToLineNum, r.to);
    EXPECT_EQ(res.Content.IsEnd, r.end);
  }
}

// Paging through a log with the answers' own numbers gives every line once.
TEST(RunLogReaderTest, PagingCoversTheLogExactly) {
  TempDir tmp;
  const std::string path = tmp / "big.log";
  std::string data, want;
  for (int i = 1; i <= 2500; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(i % 7 == 0 ? 900 : 3, '.');
    data += line + "\n";
    // Newlines go between lines and not after the last, as in the content of a page.
    want += (i > 1 ? "\n" : "") + line;
  }
  WriteFile(path, data);
  std::string got;
  int64_t from = 1;
  int pages = 0;
  for (;;) {
    LogRes res = ReadRunLogPage(path, from, false, {1000, 64 * 1024});
    ASSERT_EQ(res.Code, 200);
    ASSERT_LE(res.Content.LogContent.size(), 64u * 1024);
    // If a page ended before the line asked for, the next request would not move forward; the
    // limit on pages below also stops a loop that never reports the end.
    ASSERT_GE(res.Content.ToLineNum, from) << "every page makes progress";
    // A page ends without a newline, so the one between two pages is put back here.
    got += (from > 1 ? "\n" : "") + res.Content.LogContent;
    ++pages;
    if (res.Content.IsEnd) break;
    // Nothing is lost by going on with the next line because the longest line here is under 1000
    // bytes. A line longer than a page would be cut and its rest passed over.
    from = res.Content.ToLineNum + 1;
    ASSERT_LT(pages, 100);
  }
  EXPECT_EQ(got, want);
  // The line bound alone would cut 2500 lines into exactly three pages. The text is about 350,000
  // bytes, so pages of 64 KiB make at least six.
  EXPECT_GT(pages, 3);  // the byte bound cut pages, not only the line bound
}

TEST(RunLogReaderTest, DefaultBoundsAreAThousandLinesAndOneMebibyte) {
  TempDir tmp;
  const std::string many = tmp / "many.log", wide = tmp / "wide.log";
  std::string data;
  // 1500 lines of two bytes come to 3000 bytes, far below the byte bound, so the line bound is
  // what cuts this page.
  for (int i = 0; i < 1500; ++i) data += "x\n";
  WriteFile(many, data);
  LogRes res = ReadRunLogPage(many, 1, false);
  EXPECT_EQ(res.Content.ToLineNum, 1000);
  EXPECT_FALSE(res.Content.IsEnd);

  WriteFile(wide, std::string(3 << 20, 'w') + "\nshort\n");
  res = ReadRunLogPage(wide, 1, false);
  EXPECT_EQ(res.Content.LogContent.size(), size_t{1} << 20);
  EXPECT_EQ(res.Content.ToLineNum, 1);
  res = ReadRunLogPage(wide, 2, false);
  EXPECT_EQ(res.Content.LogContent, "short");
  EXPECT_TRUE(res.Content.IsEnd);
}

TEST(FileLogHandlerTest, FindsTheRunsFileAndAnswersMissingLogs) {
  TempDir tmp;
  const int64_t day_ms = int64_t{LocalNoon(2024, 3, 5)} * 1000;
  WriteFile(tmp / "2024-03-05/42.log", "one\nbad \xff\xfe byte\n");
  LogHandler handler = FileLogHandler(tmp.path());

  std::optional<LogRes> res = handler(LogReq{day_ms, 42, 1});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Code, 200);
  EXPECT_EQ(res->Content.ToLineNum, 2);
  EXPECT_TRUE(res->Content.IsEnd);  // no run of this process writes it
  // A line that is not UTF-8 still travels as valid JSON.
  EXPECT_EQ(internal::Encode(*res),
            R"({"code":200,"msg":"","content":{"fromLineNum":1,"toLineNum":2,)"
            R"("logContent":"one\nbad \ufffd\ufffd byte","isEnd":true}})");

  // The first request has a wrong id on the right day, the second the right id one day later, so
  // both id and date must match a file.
  for (LogReq missing : {LogReq{day_ms, 43, 1}, LogReq{day_ms + 86'400'000, 42, 1}}) {
    SCOPED_TRACE(missing.LogID);
    res = handler(missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Code, 500);
    EXPECT_EQ(res->Msg, "log not found");
    EXPECT_EQ(res->Content.ToLineNum, 0);
    EXPECT_TRUE(res->Content.IsEnd);
  }
}

// Under the log directory nothing is reached through a link or blocks on a
// FIFO: a link planted as a date folder (or as the log itself) is neither
// written through by a run nor read through by "/log", and a FIFO as a log
// answers at once.
TEST(RunLogTest, NothingUnderTheLogDirectoryGoesThroughALinkOrBlocks) {
  // This day has to match the folder name planted by each row, or the requests would miss the
  // planted entry and prove nothing.
  const int64_t day_ms = int64_t{LocalNoon(2030, 1, 1)} * 1000;
  struct Row {
    std::string name;
    std::function<void(const TempDir& logs, const TempDir& outside)> plant;
  } rows[] = {
      {"a date folder that links out",
       [](const TempDir& logs, const TempDir& outside) {
         // The target holds a real 7.log, so following the link would succeed and return its text;
         // a refusal cannot be mistaken for a missing file.
         std::filesystem::create_directory_symlink(outside.path(), logs / "2030-01-01");
       }},
      {"a log that links out",
       [](const TempDir& logs, const TempDir& outside) {
         std::filesystem::create_directories(logs / "2030-01-01");
         std::filesystem::create_symlink(outside / "7.log", logs / "2030-01-01/7.log");
       }},
      {"a FIFO as the log",
       [](const TempDir& logs, const TempDir&) {
         std::filesystem::create_directories(logs / "2030-01-01");
         // A plain open of a FIFO for reading waits until someone opens it for writing, and here
         // nobody does, so a reader that waited would hang the test.
         ASSERT_EQ(::mkfifo((logs / "2030-01-01/7.log").c_str(), 0600), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir logs, outside;
    WriteFile(outside / "7.log", "secret\n");
    row.plant(logs, outside);
    // An ASSERT inside a lambda leaves the lambda alone, so a failed mkfifo has to be caught here
    // before the test goes on.
    ASSERT_FALSE(HasFatalFailure());
    // "/log" serves nothing from outside, and answers at once.
    std::optional<LogRes> res = FileLogHandler(logs.path())(LogReq{day_ms, 7, 1});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Code, 500);
    EXPECT_EQ(res->Content.LogContent, "");
    // A run writes nothing through it: it fails, once, with an Error line.
    RunReq req;
    req.LogID = 7;
    req.LogDateTime = day_ms;
    auto log = std::make_shared<CaptureLogger>();
    auto run_log = internal::BeginRunLog(logs.path(), req, log);
    // A log that cannot be opened still comes back as an object; ok() tells the failure, not a
    // null pointer.
    ASSERT_NE(run_log, nullptr);
    EXPECT_FALSE(run_log->ok());
    EXPECT_EQ(log->Errors().size(), 1u);
    EXPECT_EQ(ReadFile(outside / "7.log"), "secret\n");
    EXPECT_EQ(std::filesystem::directory_iterator(outside.path())->path().filename(), "7.log");
  }
  // Without a link the same folder is made and read as ever.
  TempDir logs;
  RunReq req;
  req.LogID = 7;
  req.LogDateTime = day_ms;
  auto run_log = internal::BeginRunLog(logs.path(), req, nullptr);
  ASSERT_TRUE(run_log && run_log->ok());
  internal::EndRunLog(run_log.get());
  std::optional<LogRes> res = FileLogHandler(logs.path())(LogReq{day_ms, 7, 1});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Code, 200);
  // The test appends nothing itself, so this text was written by BeginRunLog or EndRunLog.
  EXPECT_NE(res->Content.LogContent.find("start: job"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
