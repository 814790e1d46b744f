#include "orvane/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "runs/command_registry.h"
#include "logs/run_log.h"
#include "runs/task.h"
#include "support/child_process.h"
#include "support/sync.h"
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
    for (const std::string& l : FileLines(path_)) out.push_back(l.substr(kPrefix));
    return out;
  }
  // The log's lines that are the program's output (not the runtime's own).
  std::vector<std::string> Output() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.rfind("command", 0) != 0) out.push_back(l);
    }
    return out;
  }
  // Waits until a line starting with `prefix` is in the log; returns the rest.
  std::string WaitLine(const std::string& prefix, std::chrono::seconds limit = 30s) const {
    std::string rest;
    WaitUntil([&] {
      for (const std::string& l : Lines()) {
        if (l.rfind(prefix, 0) == 0) {
          rest = l.substr(prefix.size());
          return true;
        }
      }
      return false;
    }, limit, 10ms);
    return rest;
  }

  TempDir tmp_;
  std::string path_ = tmp_ / "run.log";
  std::pair<Context, std::function<void()>> made_ = Context::WithCancel();
  Context& cxt_ = made_.first;
};

bool WaitGone(pid_t pid, std::chrono::seconds limit) {
  return WaitUntil([&] { return Gone(pid); }, limit, 10ms);
}

// How many children of this process run the program `comm` (/proc's
// short name). A shell that sets a trap and then execs shows its new name
// only once the trap is set.
size_t ChildrenRunning(const std::string& comm) {
  size_t n = 0;
  const std::string ours = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = line.substr(6);
    }
    if (name == comm && ppid == ours) ++n;
  }
  return n;
}

TEST_F(CommandTest, OutputOfBothStreamsInOrder) {
  CommandStatus st = RunCommand(
      cxt_, {"sh", "-c", "i=1; while [ $i -le 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                         "printf 'no newline'"});
  ASSERT_TRUE(st.ok()) << st.ToString();
  std::vector<std::string> out, err;
  for (const std::string& l : Output()) (l.rfind("err", 0) == 0 ? err : out).push_back(l);
  ASSERT_EQ(out.size(), 301u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(out[i - 1], "out" + std::to_string(i));
    EXPECT_EQ(err[i - 1], "err" + std::to_string(i));
  }
  EXPECT_EQ(out.back(), "no newline");
  EXPECT_EQ(Lines().back(), "command ended: exit status 0");
}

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
      // Standard input is empty, or the input given, then its end.
      {{"wc", "-c"}, {}, 0, 0, false, {"0"}},
      {{"cat"}, {.input = "one\ntwo"}, 0, 0, false, {"one", "two"}},
      {{"wc", "-c"}, {.input = std::string(1 << 20, 'x')}, 0, 0, false, {"1048576"}},
      // A program that reads none of a large input is not held up by it.
      {{"true"}, {.input = std::string(1 << 20, 'x')}, 0, 0, false, {}},
      // Nor can it change it for anyone after it.
      {{"sh", "-c", "echo changed >&0 2>/dev/null || echo refused"}, {.input = "x"}, 0, 0, false, {"refused"}},
      // A NUL would end the argument or entry early: refused, not cut.
      {{"echo", std::string("safe\0--evil", 11)}, {}, -1, 0, true, {}},
      {{"sh", "-c", "echo ran"}, {.env = {std::string("A=safe\0--evil", 13)}}, -1, 0, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv.empty() ? "(empty)" : r.argv.back());
    auto [cxt, cancel] = Context::WithCancel();
    std::filesystem::remove(path_);
    Attach(cxt);
    CommandStatus st = RunCommand(cxt, r.argv, r.options);
    EXPECT_EQ(st.exit_code, r.exit_code) << st.ToString();
    EXPECT_EQ(st.signal, r.signal) << st.ToString();
    EXPECT_EQ(!st.error.empty(), r.start_failed) << st.ToString();
    EXPECT_EQ(st.ok(), r.exit_code == 0 && !r.start_failed);
    EXPECT_EQ(Output(), r.output);
    ASSERT_FALSE(Lines().empty());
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
  EXPECT_EQ((CommandStatus{-1, SIGTERM, "", true}).ToString(),
            "timed out, killed by signal 15 (SIGTERM)");
  EXPECT_EQ((CommandStatus{-1, 0, "", false, true}).ToString(),
            "exit status unknown (collected elsewhere in the process)");
  EXPECT_FALSE((CommandStatus{0, 0, "", true}).ok());
  EXPECT_FALSE((CommandStatus{-1, 0, "", false, true}).ok());
}

// A program that ignores SIGTERM, and a child of it that does too, both end
// with the run: SIGKILL after the grace.
TEST_F(CommandTest, KillEndsAGroupThatIgnoresSigterm) {
  auto [cxt, cancel] = Context::WithCancel();
  Attach(cxt);
  const auto grace = 300ms;
  auto done = std::async(std::launch::async, [&, c = cxt] {
    return RunCommand(c, {"sh", "-c", "trap '' TERM; sleep 300 & echo child $!; echo self $$; wait"},
                      {.grace = grace});
  });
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
  EXPECT_TRUE(Gone(std::stoi(self)));
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "command: SIGTERM to process group " + self), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "command: SIGKILL to process group " + self), lines.end());
}

TEST_F(CommandTest, DeadlineEndsTheProgram) {
  auto [cxt, cancel] = Context::WithCancel(Clock::now() + 300ms);
  Attach(cxt);
  auto start = Clock::now();
  CommandStatus st = RunCommand(cxt, {"sleep", "300"});
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(st.signal, SIGTERM) << st.ToString();
  EXPECT_EQ(cxt.Err(), Context::kDeadlineExceeded);
}

// The program ends but leaves a child holding its output: the child does not
// outlive the call.
TEST_F(CommandTest, LeftoverChildrenEndWithTheProgram) {
  CommandStatus st = RunCommand(cxt_, {"sh", "-c", "sleep 300 & echo child $!"}, {.grace = 300ms});
  EXPECT_EQ(st.exit_code, 0) << st.ToString();
  std::string child = WaitLine("child ", 1s);
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(WaitGone(std::stoi(child), 30s));
}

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
  TaskFunc ok = CommandTask({"sh", "-c", "echo $ORVANE_JOB_ID $ORVANE_LOG_ID \"$ORVANE_EXECUTOR_PARAMS\""});
  EXPECT_EQ(ok(cxt_, req), "exit status 0");
  EXPECT_EQ(Output(), std::vector<std::string>{"12 34 a b;$(c)"});

  TaskFunc failing = CommandTask({"sh", "-c", "exit 4"});
  try {
    failing(cxt_, req);
    ADD_FAILURE() << "no TaskError";
  } catch (const TaskError& e) {
    EXPECT_STREQ(e.what(), "exit status 4");
  }
}

// The program's environment: the executor's without the ORVANE_* settings
// (an access token among them), with the options' changes; CommandTask's
// own entries on top.
TEST_F(CommandTest, Environment) {
  ::setenv("ORVANE_TOKEN", "secret", 1);
  ::setenv("ORVANE_LOG_DIR", "/var/x", 1);
  ::setenv("KEEP_ME", "1", 1);
  ::setenv("DROP_ME", "2", 1);
  RunReq req;
  req.JobID = 12;
  req.LogID = 34;
  req.ExecutorParams = "a=b c";
  req.BroadcastIndex = 2;
  req.BroadcastTotal = 5;
  const std::map<std::string, std::string> run_entries = {
      {"ORVANE_JOB_ID", "12"},          {"ORVANE_LOG_ID", "34"},
      {"ORVANE_EXECUTOR_PARAMS", "a=b c"}, {"ORVANE_BROADCAST_INDEX", "2"},
      {"ORVANE_BROADCAST_TOTAL", "5"},
  };
  const std::string kAbsent = "(absent)";
  struct Row {
    const char* name;
    CommandOptions options;
    bool task;                                  // through CommandTask
    std::map<std::string, std::string> expect;  // name: value or kAbsent
    bool exact;                                 // nothing else is there
  } rows[] = {
      {"inherited", {}, false,
       {{"KEEP_ME", "1"}, {"DROP_ME", "2"}, {"ORVANE_TOKEN", kAbsent}, {"ORVANE_LOG_DIR", kAbsent}},
       false},
      {"added and replaced",
       {.env = {"NEW=3", "KEEP_ME=changed", "ORVANE_TOKEN=given", "NEW=4"}}, false,
       {{"NEW", "4"}, {"KEEP_ME", "changed"}, {"ORVANE_TOKEN", "given"}, {"DROP_ME", "2"}}, false},
      {"unset", {.unset_env = {"DROP_ME", "NOT_THERE"}}, false,
       {{"DROP_ME", kAbsent}, {"KEEP_ME", "1"}}, false},
      {"unset and set again", {.env = {"DROP_ME=back"}, .unset_env = {"DROP_ME"}}, false,
       {{"DROP_ME", "back"}}, false},
      {"cleared", {.env = {"ONLY=1"}, .clear_env = true}, false, {{"ONLY", "1"}}, true},
      {"task", {}, true, {{"KEEP_ME", "1"}, {"ORVANE_TOKEN", kAbsent}}, false},
      {"task cleared", {.clear_env = true}, true, {}, true},
      {"task, its own entries unset or replaced",
       {.env = {"ORVANE_JOB_ID=mine"}, .unset_env = {"ORVANE_EXECUTOR_PARAMS"}}, true,
       {{"ORVANE_JOB_ID", "mine"}, {"ORVANE_EXECUTOR_PARAMS", kAbsent}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [cxt, cancel] = Context::WithCancel();
    std::filesystem::remove(path_);
    Attach(cxt);
    const std::vector<std::string> argv = {"env"};
    if (r.task) {
      EXPECT_EQ(CommandTask(argv, r.options)(cxt, req), "exit status 0");
    } else {
      EXPECT_TRUE(RunCommand(cxt, argv, r.options).ok());
    }
    std::map<std::string, std::string> got;
    for (const std::string& l : Output()) got[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    std::map<std::string, std::string> expect = r.expect;
    if (r.task) expect.insert(run_entries.begin(), run_entries.end());  // unless the row says otherwise
    for (const auto& [name, value] : expect) {
      auto it = got.find(name);
      EXPECT_EQ(it == got.end() ? kAbsent : it->second, value) << name;
    }
    if (r.exact) {
      for (const auto& [name, value] : got) {
        if (name == "PWD") continue;
        EXPECT_TRUE(expect.count(name)) << "unexpected " << name << "=" << value;
      }
    }
  }
  for (const char* name : {"ORVANE_TOKEN", "ORVANE_LOG_DIR", "KEEP_ME", "DROP_ME"}) ::unsetenv(name);
}

// The command's own bound: SIGTERM when it passes, SIGKILL after the grace,
// and the status says so; a command that ends in time is not touched.
TEST_F(CommandTest, Timeout) {
  struct Row {
    std::vector<std::string> argv;
    CommandOptions options;
    bool timed_out;
    int signal;
    int exit_code;
  } rows[] = {
      {{"sleep", "300"}, {.timeout = 300ms}, true, SIGTERM, -1},
      {{"sh", "-c", "trap '' TERM; exec sleep 300"}, {.timeout = 300ms, .grace = 300ms}, true, SIGKILL, -1},
      {{"sh", "-c", "trap 'exit 7' TERM; sleep 300 & wait"}, {.timeout = 300ms}, true, 0, 7},
      {{"sh", "-c", "sleep 0.2; exit 3"}, {.timeout = 60s}, false, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv.back());
    auto [cxt, cancel] = Context::WithCancel();
    std::filesystem::remove(path_);
    Attach(cxt);
    const auto start = Clock::now();
    CommandStatus st = RunCommand(cxt, r.argv, r.options);
    EXPECT_LT(Clock::now() - start, 60s);
    if (r.timed_out) {
      EXPECT_GE(Clock::now() - start, r.options.timeout);
    }
    EXPECT_EQ(st.timed_out, r.timed_out) << st.ToString();
    EXPECT_EQ(st.signal, r.signal) << st.ToString();
    EXPECT_EQ(st.exit_code, r.exit_code) << st.ToString();
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(cxt.Done()) << "the run itself goes on";
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "command: timed out after 300 ms"),
              r.timed_out ? 1 : 0);
    EXPECT_EQ(lines.back(), "command ended: " + st.ToString());
  }
}

// A program that leaves a child outside its group (setsid) holding its
// output: the call ends after the grace and reports the program's status.
TEST_F(CommandTest, OutputHeldOpenOutsideTheGroupIsLetGoAfterTheGrace) {
  const auto grace = 300ms;
  auto done = std::async(std::launch::async, [&] {
    return RunCommand(cxt_, {"sh", "-c", "setsid sleep 300 & echo holder $!; exit 4"},
                      {.grace = grace});
  });
  const bool ended = done.wait_for(60s) == std::future_status::ready;
  std::string holder = WaitLine("holder ", 1s);
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
  ASSERT_TRUE(ended) << "still waiting for the output to end";
  CommandStatus st = done.get();
  EXPECT_EQ(st.exit_code, 4) << st.ToString();
  EXPECT_EQ(WaitLine("command: output still held open"), " after the grace, no longer read");
  EXPECT_EQ(Lines().back(), "command ended: exit status 4");
}

// Restores SIGCHLD's action at the end of a scope.
class SigchldIgnored {
 public:
  SigchldIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, &old_);
  }
  ~SigchldIgnored() { ::sigaction(SIGCHLD, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Waits for any child, as some applications do on a thread of their own.
class Reaper {
 public:
  Reaper()
      : thread_([this] {
          while (!stop_) {
            if (::waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Reaper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// When someone else collects the program's end (SIGCHLD ignored, or another
// thread waiting for any child), the call still ends, without spinning, and
// its group is never signalled after that: its id may be anyone's.
TEST_F(CommandTest, TheProgramReapedElsewhere) {
  struct Row {
    const char* name;
    bool ignore;  // else a reaper thread
    std::vector<std::string> argv;
    bool cancel;
    std::vector<std::string> output;  // besides "child <pid>"
    int exit_code;                    // when it is known and not cancelled
  } rows[] = {
      {"ignored, ends", true, {"sh", "-c", "echo hi; exit 3"}, false, {"hi"}, 3},
      {"ignored, leaves a child", true, {"sh", "-c", "sleep 300 & echo child $!"}, false, {}, 0},
      {"ignored, cancelled", true, {"sleep", "300"}, true, {}, 0},
      {"reaper, ends", false, {"sh", "-c", "echo hi; exit 3"}, false, {"hi"}, 3},
      {"reaper, leaves a child", false, {"sh", "-c", "sleep 300 & echo child $!"}, false, {}, 0},
      {"reaper, cancelled", false, {"sleep", "300"}, true, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [cxt, cancel] = Context::WithCancel();
    std::filesystem::remove(path_);
    Attach(cxt);
    std::optional<SigchldIgnored> ignored;
    std::optional<Reaper> reaper;
    if (r.ignore) ignored.emplace();
    else reaper.emplace();
    rusage before{}, after{};
    auto done = std::async(std::launch::async, [&, c = cxt] {
      ::getrusage(RUSAGE_THREAD, &before);
      CommandStatus st = RunCommand(c, r.argv, {.grace = 300ms});
      ::getrusage(RUSAGE_THREAD, &after);
      return st;
    });
    if (r.cancel) {
      WaitLine("command started");
      std::this_thread::sleep_for(100ms);
      cancel();
    }
    const bool ended = done.wait_for(60s) == std::future_status::ready;
    std::string child = WaitLine("child ", 1s);
    if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
    ASSERT_TRUE(ended);
    CommandStatus st = done.get();
    auto cpu = [](const rusage& u) {
      return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 500ms) << "spun";
    // With a reaper the program's end may be seen before it is taken.
    if (r.ignore) {
      EXPECT_TRUE(st.status_lost) << st.ToString();
    }
    if (!st.status_lost && !r.cancel) {
      EXPECT_EQ(st.exit_code, r.exit_code) << st.ToString();
    }
    std::vector<std::string> output = Output();
    std::erase_if(output, [](const std::string& l) { return l.rfind("child ", 0) == 0; });
    EXPECT_EQ(output, r.output);
    std::vector<std::string> lines = Lines();
    auto lost = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("command: the program's end was collected elsewhere", 0) == 0;
    });
    EXPECT_EQ(lost != lines.end(), st.status_lost) << ::testing::PrintToString(lines);
    for (auto it = lost; it != lines.end(); ++it) {
      EXPECT_EQ(it->find("to process group"), std::string::npos) << "signalled after: " << *it;
    }
  }
}

// The executor's stop ends every command: SIGTERM, then SIGKILL after each
// one's grace or at the deadline, whichever comes first; it returns once
// they are all reaped.
TEST_F(CommandTest, StopCommandsEndsEveryCommand) {
  struct Row {
    std::vector<std::string> argv;
    std::chrono::milliseconds grace;
    int signal;
  } rows[] = {
      {{"sleep", "300"}, 60s, SIGTERM},
      {{"sh", "-c", "trap '' TERM; exec sleep 300"}, 300ms, SIGKILL},
      // Its grace is past the deadline: SIGKILL at the deadline.
      {{"sh", "-c", "trap '' TERM; exec sleep 300"}, 600s, SIGKILL},
  };
  ASSERT_EQ(internal::RunningCommands(), 0u);
  std::vector<std::future<CommandStatus>> runs;
  for (const Row& r : rows) {
    runs.push_back(std::async(std::launch::async, [&, c = cxt_] {
      return RunCommand(c, r.argv, {.grace = r.grace});
    }));
  }
  WaitUntil([&] { return internal::RunningCommands() >= std::size(rows); }, 30s);
  // Every row runs sleep by now: the shells have set their traps and exec'd.
  ASSERT_TRUE(WaitUntil([&] { return ChildrenRunning("sleep") >= std::size(rows); }, 30s));
  const auto stop = Clock::now();
  EXPECT_EQ(internal::StopCommands(stop + 1s), std::size(rows));
  const auto took = Clock::now() - stop;
  EXPECT_GE(took, 1s) << "SIGKILL waited for the deadline";
  EXPECT_LT(took, 30s);
  EXPECT_EQ(internal::RunningCommands(), 0u);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(runs[i].wait_for(30s), std::future_status::ready);
    CommandStatus st = runs[i].get();
    EXPECT_EQ(st.signal, rows[i].signal) << st.ToString();
  }
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("command: the executor is stopping: SIGTERM", 0) == 0;
                          }),
            3);
  EXPECT_FALSE(cxt_.Done());
  // Nothing running: nothing to wait for.
  const auto idle = Clock::now();
  EXPECT_EQ(internal::StopCommands(Clock::now() + 60s), 0u);
  EXPECT_LT(Clock::now() - idle, 1s);
}

}  // namespace
}  // namespace orvane::testing
