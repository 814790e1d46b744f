/*
 * Runs real programs through RunCommand and checks the returned status together with what reached
 * the run log. The fixture attaches a log file to a context, RunCommand writes the program's
 * output and its own "command" lines there, and the helpers read the file back. Tests that need a
 * process id have the shell print it, then look it up in the log. A context must have its log
 * attached before the command starts, so tests that make their own context call Attach again.
 */
#include "orvane/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "run_log.h"
#include "task.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPrefix = 24;  // the run log's time prefix

// A run context whose log is a file in a directory of its own.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Attach(cxt_); }

  void Attach(const Context& cxt) {
    internal::AttachRunLog(cxt, std::make_shared<internal::RunLog>(path_, nullptr));
  }

  // The log's lines without time prefixes.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // substr throws on a line shorter than the prefix, so a line without its time cannot pass
    // unnoticed.
    for (const std::string& l : FileLines(path_)) out.push_back(l.substr(kPrefix));
    return out;
  }
  // The log's lines that are the program's output (not the runtime's own).
  std::vector<std::string> Output() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      // Test programs must not print lines starting with "command", as they would be dropped here.
      if (l.rfind("command", 0) != 0) out.push_back(l);
    }
    return out;
  }
  // Waits until a line starting with `prefix` is in the log; returns the rest.
  std::string WaitLine(const std::string& prefix, std::chrono::seconds limit = 30s) const {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const std::string& l : Lines()) {
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    // Empty means the time ran out, which is why callers assert that the result is not empty.
    return "";
  }

  // Order matters: members are initialised from top to bottom, path_ is built from tmp_, and cxt_
  // refers into made_.
  TempDir tmp_;
  std::string path_ = tmp_ / "run.log";
  std::pair<Context, std::function<void()>> made_ = Context::WithCancel();
  Context& cxt_ = made_.first;
};

// Gone: no such process, or only its zombie left for init to reap.
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing; it only asks whether the process exists.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The file reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
  // last one is used. In "42 (sh) Z 1" it is at index 6 and the state at index 8. If the process
  // vanishes before the read, the text is empty and the answer is false; WaitGone then asks again.
  size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!Gone(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(CommandTest, OutputOfBothStreamsInOrder) {
  CommandStatus st = RunCommand(
      cxt_, {"sh", "-c", "i=1; while [ $i -le 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                         "printf 'no newline'"});
  ASSERT_TRUE(st.ok()) << st.ToString();
  std::vector<std::string> out, err;
  // Order is checked within each stream only; how the two interleave is left open.
  for (const std::string& l : Output()) (l.rfind("err", 0) == 0 ? err : out).push_back(l);
  // 300 numbered lines plus the final one, which must be logged although no newline ends it.
  ASSERT_EQ(out.size(), 301u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(out[i - 1], "out" + std::to_string(i));
    EXPECT_EQ(err[i - 1], "err" + std::to_string(i));
  }
  EXPECT_EQ(out.back(), "no newline");
  EXPECT_EQ(Lines().back(), "command ended: exit status 0");
}

// An exit code of -1 goes with a signal or a failed start, and an empty argv counts as a failed
// start. When a variable is given twice, the later value wins: A=1 then A=2 prints 2.
TEST_F(CommandTest, HowItEnded) {
  TempDir work;
  struct Row {
    std::vector<std::string> argv;
    CommandOptions options;
    int exit_code, signal;
    bool start_failed;
    std::vector<std::string> output;
  } rows[] = {
      {{"true"}, {}, 0, 0, false, {}},
      {{"sh", "-c", "exit 3"}, {}, 3, 0, false, {}},
      {{"sh", "-c", "kill -9 $$"}, {}, -1, SIGKILL, false, {}},
      {{"/nonexistent/program"}, {}, -1, 0, true, {}},
      {{}, {}, -1, 0, true, {}},
      // No shell: the text reaches the program as it is.
      {{"echo", "$(id); rm -rf / `x` *"}, {}, 0, 0, false, {"$(id); rm -rf / `x` *"}},
      {{"sh", "-c", "echo \"$A|$B\""}, {.env = {"A=1", "B=x y", "A=2"}}, 0, 0, false, {"2|x y"}},
      {{"pwd"}, {.dir = work.path()}, 0, 0, false, {work.path()}},
      {{"pwd"}, {.dir = work / "missing"}, -1, 0, true, {}},
      // Standard input is empty.
      {{"wc", "-c"}, {}, 0, 0, false, {"0"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv.empty() ? "(empty)" : r.argv.back());
    auto [cxt, cancel] = Context::WithCancel();
    // Without this, a row could read the lines of the row before it.
    std::filesystem::remove(path_);
    Attach(cxt);
    CommandStatus st = RunCommand(cxt, r.argv, r.options);
    EXPECT_EQ(st.exit_code, r.exit_code) << st.ToString();
    EXPECT_EQ(st.signal, r.signal) << st.ToString();
    EXPECT_EQ(!st.error.empty(), r.start_failed) << st.ToString();
    EXPECT_EQ(st.ok(), r.exit_code == 0 && !r.start_failed);
    EXPECT_EQ(Output(), r.output);
    ASSERT_FALSE(Lines().empty());
    // A failed start logs "command start failed: ..." as its last line, any other end "command
    // ended: exit status 3" or the like.
    EXPECT_EQ(Lines().back(), "command " + std::string(r.start_failed ? "" : "ended: ") + st.ToString());
  }
}

TEST_F(CommandTest, StartsNothingForADoneRun) {
  auto [cxt, cancel] = Context::WithCancel();
  Attach(cxt);
  cancel();
  CommandStatus st = RunCommand(cxt, {"sh", "-c", "echo ran"});
  EXPECT_FALSE(st.error.empty());
  EXPECT_TRUE(Output().empty());
}

// A descriptor the executor holds without close-on-exec stays with it.
TEST_F(CommandTest, TheProgramGetsOnlyItsThreeStreams) {
  int fd = ::dup(2);  // dup clears close-on-exec
  // Numbers 0 to 2 are open in the program anyway, so only a higher one can show a leak.
  ASSERT_GE(fd, 3);
  CommandStatus st = RunCommand(
      cxt_, {"sh", "-c", "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi"});
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(Output(), std::vector<std::string>{"closed"});
}

TEST(CommandStatusTest, Text) {
  EXPECT_EQ((CommandStatus{0, 0, ""}).ToString(), "exit status 0");
  EXPECT_EQ((CommandStatus{-1, SIGTERM, ""}).ToString(), "killed by signal 15 (SIGTERM)");
  EXPECT_EQ((CommandStatus{-1, 0, "x: No such file"}).ToString(), "start failed: x: No such file");
}

// A program that ignores SIGTERM, and a child of it that does too, both end
// with the run: SIGKILL after the grace.
TEST_F(CommandTest, KillEndsAGroupThatIgnoresSigterm) {
  auto [cxt, cancel] = Context::WithCancel();
  Attach(cxt);
  const auto grace = 300ms;
  // RunCommand blocks until the program has ended, so it runs on another thread while this one
  // reads the log and cancels.
  auto done = std::async(std::launch::async, [&, c = cxt] {
    return RunCommand(c, {"sh", "-c", "trap '' TERM; sleep 300 & echo child $!; echo self $$; wait"},
                      {.grace = grace});
  });
  // The shell prints these lines after setting its trap, so once both are seen SIGTERM is already
  // ignored, by the sleep too, which inherits that.
  std::string child = WaitLine("child "), self = WaitLine("self ");
  ASSERT_FALSE(child.empty());
  ASSERT_FALSE(self.empty());
  auto killed_at = Clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(grace + 30s), std::future_status::ready);
  CommandStatus st = done.get();
  EXPECT_GE(Clock::now() - killed_at, grace) << "SIGKILL waited for the grace";
  EXPECT_EQ(st.signal, SIGKILL) << st.ToString();
  EXPECT_TRUE(WaitGone(std::stoi(child), 30s));
  // Checked without waiting: the program itself must be gone once RunCommand has returned, while
  // its child may take a moment longer.
  EXPECT_TRUE(Gone(std::stoi(self)));
  std::vector<std::string> lines = Lines();
  // The group's number is the shell's own process id, so the program leads a group of its own.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "command: SIGTERM to process group " + self), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "command: SIGKILL to process group " + self), lines.end());
}

TEST_F(CommandTest, DeadlineEndsTheProgram) {
  auto [cxt, cancel] = Context::WithCancel(Clock::now() + 300ms);
  Attach(cxt);
  auto start = Clock::now();
  CommandStatus st = RunCommand(cxt, {"sleep", "300"});
  EXPECT_LT(Clock::now() - start, 60s);
  // sleep does not ignore SIGTERM, so the first signal ends it and the context reports the
  // deadline, not a cancel.
  EXPECT_EQ(st.signal, SIGTERM) << st.ToString();
  EXPECT_EQ(cxt.Err(), Context::kDeadlineExceeded);
}

// The program ends but leaves a child holding its output: the child does not
// outlive the call.
TEST_F(CommandTest, LeftoverChildrenEndWithTheProgram) {
  // The shell exits at once, so the status is its own 0 and not that of the child killed
  // afterwards.
  CommandStatus st = RunCommand(cxt_, {"sh", "-c", "sleep 300 & echo child $!"}, {.grace = 300ms});
  EXPECT_EQ(st.exit_code, 0) << st.ToString();
  std::string child = WaitLine("child ", 1s);
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(WaitGone(std::stoi(child), 30s));
}

// Pieces hold at most 65536 bytes: 200000 is three full ones and a rest of 3392, and with "next"
// that makes five lines.
TEST_F(CommandTest, AnEndlessLineIsCutIntoPieces) {
  CommandStatus st =
      RunCommand(cxt_, {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo next"});
  ASSERT_TRUE(st.ok()) << st.ToString();
  std::vector<std::string> out = Output();
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], std::string(65536, 'x'));
  EXPECT_EQ(out[3], std::string(200000 - 3 * 65536, 'x'));
  EXPECT_EQ(out[4], "next");
}

TEST_F(CommandTest, CommandTaskReportsTheStatus) {
  RunReq req;
  req.JobID = 12;
  req.LogID = 34;
  req.ExecutorParams = "a b;$(c)";
  // The shell does not run a substitution found inside a variable's value, so the quoted
  // parameters come out unchanged, $(c) included.
  TaskFunc ok = CommandTask({"sh", "-c", "echo $ORVANE_JOB_ID $ORVANE_LOG_ID \"$ORVANE_EXECUTOR_PARAMS\""});
  EXPECT_EQ(ok(cxt_, req), "exit status 0");
  EXPECT_EQ(Output(), std::vector<std::string>{"12 34 a b;$(c)"});

  TaskFunc failing = CommandTask({"sh", "-c", "exit 4"});
  // A non-zero exit must surface as a TaskError carrying the status text; a normal return is
  // recorded as a failure.
  try {
    failing(cxt_, req);
    ADD_FAILURE() << "no TaskError";
  } catch (const TaskError& e) {
    EXPECT_STREQ(e.what(), "exit status 4");
  }
}

}  // namespace
}  // namespace orvane::testing
