// orvane-agent as a process behind orvane-dev admin: handlers from a file
// run end to end, the service manager hears READY=1 and STOPPING=1, under
// the journal the lines carry priorities, and a second signal cuts its
// stop short.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/blackhole.h"
#include "support/child_process.h"
#include "support/reserved_port.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::testing::ChildProcess;
using orvane::testing::ReadFile;
using orvane::testing::ReservedPort;
using orvane::testing::SpawnSpec;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A child process with standard output and error in one file; with
// `journal`, standard error goes to a file of its own (<file>.err) that
// JOURNAL_STREAM names as systemd names its stream.
class Process : public ChildProcess {
 public:
  Process(std::vector<std::string> argv, std::string out_file, std::vector<std::string> env = {},
          bool journal = false)
      : ChildProcess(Spec(std::move(argv), std::move(out_file), std::move(env), journal)) {}

 private:
  static SpawnSpec Spec(std::vector<std::string> argv, std::string out_file,
                        std::vector<std::string> env, bool journal) {
    SpawnSpec spec{.argv = std::move(argv), .out = std::move(out_file), .env = std::move(env)};
    if (journal) {
      // The file is made here, so that its device and inode can be named
      // before the program starts; the spawn opens it again, emptied.
      spec.err = spec.out + ".err";
      const int err = open(spec.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      struct stat st {};
      fstat(err, &st);
      close(err);
      spec.env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                         std::to_string(st.st_ino));
    }
    return spec;
  }
};

// A datagram socket standing in for the service manager's; abstract when
// `name` starts with '@'.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    bind(fd_, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
    timeval tv{0, 200'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& name() const { return name_; }

  // The next datagram within `timeout`; "" when none came.
  std::string Next(milliseconds timeout = seconds(30)) {
    const auto until = Clock::now() + timeout;
    char buf[512];
    while (Clock::now() < until) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    }
    return "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

struct Outcome {
  int status;
  std::string out;
};

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(admin_port_.port(), 0);
    ASSERT_NE(agent_port_.port(), 0);
    admin_url_ = "http://127.0.0.1:" + std::to_string(admin_port_.port());
    admin_ = std::make_unique<Process>(
        std::vector<std::string>{ORVANE_DEV_PATH, "admin", "--listen",
                                 "127.0.0.1:" + std::to_string(admin_port_.port()), "--token",
                                 "s3cret"},
        dir_ / "admin.out");
    ASSERT_TRUE(admin_->WaitOut("page at " + admin_url_ + "/")) << admin_->Out();
    WriteFile(dir_ / "token", "s3cret\n");
    WriteFile(dir_ / "work/marker", "");
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(seconds(30)), 0) << agent_->Out();
    }
    admin_->Signal(SIGTERM);
    EXPECT_EQ(admin_->Wait(seconds(30)), 0) << admin_->Out();
  }

  // Starts the agent on a file of the admin's settings and `handlers`.
  void StartAgent(const std::string& handlers, std::vector<std::string> env = {},
                  bool journal = false, bool wait_registered = true) {
    WriteFile(dir_ / "agent.toml", "[admin]\naddress = \"" + admin_url_ +
                                       "/orvane-admin/\"\ntoken_file = \"token\"\n\n"
                                       "[executor]\nlisten = \"127.0.0.1:" +
                                       std::to_string(agent_port_.port()) +
                                       "\"\nregistry_key = \"agent-test\"\nlog_dir = \"logs\"\n"
                                       "drain_timeout = \"10s\"\n\n" +
                                       handlers);
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{ORVANE_AGENT_PATH, "run", dir_ / "agent.toml"}, dir_ / "agent.out",
        std::move(env), journal);
    if (wait_registered) {
      ASSERT_TRUE(agent_->WaitOut("执行器注册成功")) << agent_->Out();
    }
  }

  bool AgentAccepts() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(agent_port_.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  Outcome Dev(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_DEV_PATH);
    args.insert(args.end(), {"--admin", admin_url_});
    Process p(std::move(args), dir_ / ("dev" + std::to_string(++runs_) + ".out"));
    const int status = p.Wait();
    return {status, p.Out()};
  }

  TempDir dir_;
  ReservedPort admin_port_;
  ReservedPort agent_port_;
  std::string admin_url_;
  std::unique_ptr<Process> admin_;
  std::unique_ptr<Process> agent_;
  int runs_ = 0;
};

TEST_F(AgentProcessTest, HandlersRunWithTheirParamsOutputAndExitCode) {
  StartAgent(R"(
[handlers.env]
command = ["/bin/sh", "-c", "echo \"env: $ORVANE_EXECUTOR_PARAMS job $ORVANE_JOB_ID of $ORVANE_BROADCAST_TOTAL\""]

[handlers.arg]
command = ["/bin/sh", "-c", "echo \"arg: $2 after $1, argc $#\"", "sh"]
params = "arg"

[handlers.stdin]
command = ["/bin/sh", "-c", "echo \"stdin: $(cat)\""]
params = "stdin"

[handlers.setting]
command = ["/bin/sh", "-c", "echo \"$GREETING from $(pwd)\"; ls"]
working_dir = "work"
env = { GREETING = "hello" }

[handlers.fails]
command = ["/bin/sh", "-c", "echo about to fail >&2; exit 3"]
)");
  struct Case {
    const char* handler;
    const char* params;
    int status;  // orvane-dev run: 0 for code 200, 1 otherwise
    std::vector<std::string> says;
  } cases[] = {
      // Parameters with shell characters and spaces arrive whole and unread by a shell.
      {"env", "a b; $(rm -rf x)", 0, {"env: a b; $(rm -rf x) job ", "code 200, msg exit status 0"}},
      {"arg", "two words", 0, {"arg: two words after --, argc 2", "code 200, msg exit status 0"}},
      {"arg", "-n", 0, {"arg: -n after --, argc 2", "code 200, msg exit status 0"}},
      {"stdin", "line one", 0, {"stdin: line one", "code 200, msg exit status 0"}},
      {"setting", "", 0, {"hello from " + (dir_ / "work"), "marker", "code 200"}},
      {"fails", "", 1, {"about to fail", "code 500, msg exit status 3"}},
      {"none", "", 1, {"Task not registered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    Outcome o = Dev({"run", c.handler, "--params", c.params});
    EXPECT_EQ(o.status, c.status) << o.out;
    for (const std::string& text : c.says) EXPECT_NE(o.out.find(text), std::string::npos) << o.out;
  }
}

TEST_F(AgentProcessTest, TheLocalTimeoutEndsTheProgramAndSaysSo) {
  StartAgent(R"(
[handlers.slow]
command = ["/bin/sh", "-c", "echo started; sleep 60"]
params = "stdin"
timeout = "1s"
)");
  const auto began = Clock::now();
  Outcome o = Dev({"run", "slow"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("started"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("timed out after 1000 ms"), std::string::npos) << o.out;  // in the run log
  EXPECT_NE(o.out.find("code 500, msg timed out, killed by signal 15 (SIGTERM)"), std::string::npos) << o.out;
  // The sleep in the program's group is stopped too, not waited for.
  EXPECT_LT(Clock::now() - began, seconds(30));
}

TEST_F(AgentProcessTest, TellsTheServiceManagerReadyAndStoppingInJournalForm) {
  for (const char* name : {"@orvane-agent-test-", "/notify-"}) {
    SCOPED_TRACE(name);
    std::string path = name[0] == '@' ? name + std::to_string(getpid()) : dir_ / (name + 1);
    NotifySocket manager(path);
    StartAgent("[handlers.a]\ncommand = [\"/bin/true\"]\n", {"NOTIFY_SOCKET=" + path}, true, false);
    EXPECT_EQ(manager.Next(), "READY=1");
    // Ready means listening and registered (here: with success).
    EXPECT_TRUE(AgentAccepts());
    Outcome listed = Dev({"executors"});
    EXPECT_NE(listed.out.find("agent-test"), std::string::npos) << listed.out;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(agent_->Wait(seconds(30)), 0) << agent_->Out();
    EXPECT_EQ(manager.Next(milliseconds(300)), "");  // nothing more
    agent_.reset();

    // Every line of the logger has its priority and no date of its own.
    // (Standard output, with the runtime's console lines, the journal
    // takes at the default priority.)
    std::string out = ReadFile(dir_ / "agent.out.err");
    EXPECT_NE(out.find("<6>执行器注册成功:"), std::string::npos) << out;
    EXPECT_NE(out.find("<6>orvane-agent "), std::string::npos) << out;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<3>", 0) == 0) << line;
      EXPECT_FALSE(std::regex_search(line, std::regex(R"(^<\d>\d{4}/\d\d/\d\d )"))) << line;
      start = end == std::string::npos ? out.size() : end + 1;
    }
  }
}

TEST(AgentReadinessTest, ReadyOnceTheFirstRegistrationWasTriedEvenWithoutAnAdmin) {
  TempDir dir;
  ReservedPort nobody;  // nothing listens: the registration fails at once
  ReservedPort port;
  NotifySocket manager(dir / "notify");
  WriteFile(dir / "agent.toml", "[admin]\naddress = \"" + nobody.BaseUrl() +
                                    "\"\n[executor]\nlisten = \"127.0.0.1:" +
                                    std::to_string(port.port()) +
                                    "\"\n[handlers.a]\ncommand = [\"/bin/true\"]\n");
  Process agent({ORVANE_AGENT_PATH, "run", dir / "agent.toml"}, dir / "out",
                {"NOTIFY_SOCKET=" + (dir / "notify")});
  EXPECT_EQ(manager.Next(), "READY=1");
  // A stop at once after ready is a clean one: the stop signals are caught
  // by then.
  agent.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Out();
  EXPECT_NE(agent.Out().find("执行器注册失败"), std::string::npos) << agent.Out();
}

// Whether process `pid` catches `sig` (its handler is installed).
bool Catches(pid_t pid, int sig) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1)) & 1;
}

// An operator who signals a stopping agent again wants it gone: against an
// admin that never completes a connect (the removal alone would take its
// 10 s connect bound), the second SIGTERM ends the agent within a second.
TEST(AgentStopTest, ASecondSignalCutsASlowRemovalShort) {
  TempDir dir;
  const orvane::testing::Blackhole hole;
  ASSERT_TRUE(hole.full());
  ReservedPort port;
  NotifySocket manager(dir / "notify");
  WriteFile(dir / "agent.toml", "[admin]\naddress = \"" + hole.BaseUrl() +
                                    "\"\n[executor]\nlisten = \"127.0.0.1:" +
                                    std::to_string(port.port()) +
                                    "\"\n[handlers.a]\ncommand = [\"/bin/true\"]\n");
  Process agent({ORVANE_AGENT_PATH, "run", dir / "agent.toml"}, dir / "out",
                {"NOTIFY_SOCKET=" + (dir / "notify")});
  const auto until = Clock::now() + seconds(30);
  while (!Catches(agent.pid(), SIGTERM) && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(Catches(agent.pid(), SIGTERM)) << agent.Out();
  agent.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  const auto second = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Out();
  const auto took = Clock::now() - second;
  EXPECT_LT(took, milliseconds(2000))  // 1 s, and room for a loaded machine
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n"
      << agent.Out();
}

TEST(AgentCommandTest, BadFilesAndUsageExitWithTwo) {
  TempDir dir;
  WriteFile(dir / "bad.toml", "[admin]\naddress = \"http://127.0.0.1:1/\"\ntoken_file = \"none\"\n"
                              "[handlers.a]\ncommand = [\"/bin/true\"]\n");
  WriteFile(dir / "good.toml", "[admin]\naddress = \"http://127.0.0.1:1/\"\n"
                               "[handlers.a]\ncommand = [\"/bin/true\"]\n");
  WriteFile(dir / "tok", "s3cret\n");
  chmod((dir / "tok").c_str(), 0644);
  WriteFile(dir / "open.toml", "[admin]\naddress = \"http://127.0.0.1:1/\"\ntoken_file = \"tok\"\n"
                               "[handlers.a]\ncommand = [\"/bin/true\"]\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"check", dir / "bad.toml"}, 2, dir / "bad.toml:3: admin.token_file: no such file: " + (dir / "none")},
      {{"run", dir / "bad.toml"}, 2, dir / "bad.toml:3: admin.token_file: no such file: " + (dir / "none")},
      {{"run", dir / "missing.toml"}, 2, dir / "missing.toml: cannot read: No such file or directory"},
      {{"check", dir / "good.toml"}, 0, "handler a: /bin/true (params env)"},
      {{"check", dir / "open.toml"}, 0, dir / "open.toml: warning: admin.token_file: token file " +
                                           (dir / "tok") + " is readable by group or others (mode 0644)"},
      {{"check"}, 2, "usage: orvane-agent check FILE"},
      {{"serve", dir / "good.toml"}, 2, "usage:"},
      {{"--help"}, 0, "check FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ORVANE_AGENT_PATH);
    Process p(argv, dir / "out");
    EXPECT_EQ(p.Wait(), c.status) << p.Out();
    EXPECT_NE(p.Out().find(c.says), std::string::npos) << p.Out();
  }
}

// --help and --version print and exit 0 at once; neither starts serving
// (which would never end by itself, and register with an admin).
TEST(AgentCommandTest, HelpAndVersionPrintWithoutServing) {
  TempDir dir;
  ReservedPort port;
  struct Case {
    std::string program;
    std::string arg;
    std::string says;
  } cases[] = {
      {ORVANE_AGENT_PATH, "--help", "usage: orvane-agent"},
      {ORVANE_AGENT_PATH, "--version", "orvane-agent "},
#ifdef ORVANE_EXAMPLE_PATH
      {ORVANE_EXAMPLE_PATH, "--help", "usage: orvane-example"},
      {ORVANE_EXAMPLE_PATH, "--version", "orvane-example "},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arg);
    Process p({c.program, c.arg}, dir / "out",
              {"ORVANE_PORT=" + std::to_string(port.port()), "ORVANE_METRICS=127.0.0.1:0",
               "ORVANE_ADMIN=" + port.BaseUrl()});
    EXPECT_EQ(p.Wait(seconds(30)), 0) << p.Out();
    EXPECT_EQ(p.Out().rfind(c.says, 0), 0u) << p.Out();
    EXPECT_EQ(p.Out().find("执行器"), std::string::npos) << p.Out();  // no registration tried
  }
#ifdef ORVANE_EXAMPLE_PATH
  Process other({ORVANE_EXAMPLE_PATH, "--serve"}, dir / "out");
  EXPECT_EQ(other.Wait(seconds(30)), 2) << other.Out();
  EXPECT_NE(other.Out().find("usage: orvane-example"), std::string::npos) << other.Out();
#endif
}

}  // namespace

