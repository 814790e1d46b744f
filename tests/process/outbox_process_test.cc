// Executors as processes that are killed or signalled: reports waiting for
// an admin that is down survive SIGKILL in the outbox and arrive once after a
// restart (also when two processes shared the LogDir), and a stop against an
// admin that never answers a connect ends within its bound, a second signal
// ending it within a second in each phase.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "outbox/report_outbox.h"
#include "support/blackhole.h"
#include "support/fake_admin.h"
#include "support/http_client.h"
#include "support/reserved_port.h"
#include "support/run_body.h"
#include "support/spawn.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a test watches for a report that must not come twice: five of
// the child's longest pauses between tries (300 ms).
constexpr auto kQuietPeriod = milliseconds(1500);
// The pause between a run's "/run" and the stop signal (kSettle), and
// between the first signal and the second where the phase prints no line
// (kRemovalUnderWay): time for the quick run to hand in its report, and for
// the removal to be under way. The child shows neither from outside.
constexpr auto kSettle = milliseconds(200);
constexpr auto kRemovalUnderWay = milliseconds(300);

// The child executor, its standard output and error in files.
class Child {
 public:
  struct Args {
    std::string admin;
    std::string dir = "-";
    int drain_ms = 0;
    int flush_ms = 1000;
    int connect_ms = 1000;
    bool linger = false;  // stays after Run returned, until killed
  };
  explicit Child(const Args& a) {
    out_ = files_.path() + "/out";
    err_ = files_.path() + "/err";
    const std::string drain = std::to_string(a.drain_ms), flush = std::to_string(a.flush_ms),
                      connect = std::to_string(a.connect_ms);
    SpawnSpec spec{.argv = {ORVANE_REPORT_CHILD_PATH, a.admin, a.dir, drain, flush, connect},
                   .out = out_,
                   .err = err_};
    if (a.linger) spec.env.push_back("ORVANE_CHILD_LINGER=1");
    pid_ = Spawn(spec);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  size_t Count(const std::string& text, bool err) const {
    const std::string s = err ? Err() : Out();
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }
  uint16_t Port() {
    if (port_ == 0) {
      WaitUntil([&] { return Out().find("port ") != std::string::npos; });
      const std::string out = Out();
      const size_t at = out.find("port ");
      if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 5)));
    }
    return port_;
  }
  // "/run" of `handler` for job (and log id) `job`.
  bool Run(int job, const std::string& handler) {
    HttpClient c;
    if (!c.Connect(Port())) return false;
    ClientRequest r;
    r.method = "POST";
    r.target = "/run";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = SimpleRun(job, handler);
    return c.RoundTrip(r).body == R"({"code":200,"msg":""})";
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the exit; -1 when it has not come within `timeout`.
  int Wait(Clock::duration timeout) {
    if (pid_ < 0) return 127 << 8;  // never started: as an exit with 127
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
    exited_ = true;
    return status;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait(seconds(10));
  }

 private:
  TempDir files_;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  uint16_t port_ = 0;
};

// The reports the outbox under `dir` holds, by key, over every box in it.
std::multiset<std::string> Kept(const std::string& dir) {
  std::multiset<std::string> keys;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/outbox", ec)) {
    if (entry.path().extension() != ".box") continue;
    for (auto& e : internal::ParseOutbox(ReadFile(entry.path()), entry.path()).live) {
      keys.insert(e.key);
    }
  }
  return keys;
}

size_t Boxes(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/outbox", ec)) {
    if (entry.path().extension() == ".box") ++n;
  }
  return n;
}

// How many reports for `log_id` the admin received.
size_t Reports(const FakeAdmin& admin, int log_id) {
  const std::string tag = R"("logId":)" + std::to_string(log_id) + ",";
  size_t n = 0;
  for (const RecordedRequest& r : admin.RequestsEndingWith("/api/callback")) {
    if (r.body.find(tag) != std::string::npos) ++n;
  }
  return n;
}

// Reports waiting for an admin that is down are in the outbox within a
// second or two; killed then, the executors lose none of them: one started
// next against the admin, now up, sends each once, the boxes of both killed
// processes included, and takes the boxes over.
TEST(OutboxProcessTest, ReportsOfKilledExecutorsArriveOnceAfterARestart) {
  struct Row {
    std::string name;
    std::vector<std::vector<int>> jobs;  // per killed process
  } rows[] = {
      {"one process", {{1, 2, 3, 4, 5}}},
      {"two processes on one LogDir", {{1, 2, 3}, {11, 12, 13}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const ReservedPort down;
    std::vector<std::unique_ptr<Child>> killed;
    size_t total = 0;
    for (const auto& jobs : row.jobs) {
      killed.push_back(std::make_unique<Child>(Child::Args{.admin = down.BaseUrl(), .dir = dir.path()}));
      for (int job : jobs) ASSERT_TRUE(killed.back()->Run(job, "quick"));
      total += jobs.size();
    }
    // Each process keeps its own box.
    ASSERT_TRUE(WaitUntil([&] { return Kept(dir.path()).size() == total; }))
        << Kept(dir.path()).size();
    EXPECT_EQ(Boxes(dir.path()), row.jobs.size());
    for (auto& c : killed) c->Kill();

    FakeAdmin admin(down.port());
    Child next(Child::Args{.admin = down.BaseUrl(), .dir = dir.path()});
    ASSERT_NE(next.Port(), 0);
    for (const auto& jobs : row.jobs) {
      for (int job : jobs) {
        SCOPED_TRACE(job);
        EXPECT_TRUE(WaitUntil([&] { return Reports(admin, job) >= 1; }))
            << "the next executor's standard error:\n" << next.Err();
      }
    }
    std::this_thread::sleep_for(kQuietPeriod);  // nothing comes twice
    for (const auto& jobs : row.jobs) {
      for (int job : jobs) EXPECT_EQ(Reports(admin, job), 1u) << job;
    }
    EXPECT_TRUE(WaitUntil([&] { return Kept(dir.path()).empty(); }));
    EXPECT_LE(Boxes(dir.path()), 1u);  // the killed ones' boxes were taken over
  }
}

// Reports on disk whose attempts hang in their connects (an admin whose
// listener is full: SYNs dropped) stay in the box through those attempts: a
// done mark is written only once a connection is made. Killed then, the
// executor loses none of them: the next start sends each once.
TEST(OutboxProcessTest, ReportsWhoseConnectsHangSurviveAKill) {
  const TempDir dir;
  Blackhole hole;
  ASSERT_TRUE(hole.full());
  constexpr int kJobs = 5;
  Child killed(Child::Args{.admin = hole.BaseUrl(), .dir = dir.path(), .connect_ms = 300});
  for (int job = 1; job <= kJobs; ++job) ASSERT_TRUE(killed.Run(job, "quick"));
  ASSERT_TRUE(WaitUntil([&] { return Kept(dir.path()).size() == kJobs; }))
      << Kept(dir.path()).size();
  // Time for several attempts of each (300 ms connects, 100-300 ms apart),
  // all started once the reports were on disk; fixed, as it proves that
  // nothing is taken out of the box meanwhile.
  constexpr auto kHungAttempts = milliseconds(2000);
  std::this_thread::sleep_for(kHungAttempts);
  EXPECT_EQ(Kept(dir.path()).size(), size_t{kJobs});
  killed.Kill();

  FakeAdmin admin;
  Child next(Child::Args{.admin = admin.BaseUrl(), .dir = dir.path()});
  ASSERT_NE(next.Port(), 0);
  for (int job = 1; job <= kJobs; ++job) {
    SCOPED_TRACE(job);
    EXPECT_TRUE(WaitUntil([&] { return Reports(admin, job) >= 1; }))
        << "the next executor's standard error:\n" << next.Err();
  }
  EXPECT_TRUE(WaitUntil([&] { return Kept(dir.path()).empty(); }));
  for (int job = 1; job <= kJobs; ++job) EXPECT_EQ(Reports(admin, job), 1u) << job;
}

// Reports handed in after Run returned its stop (runs left going without a
// drain) are kept on disk too: not delivered within a second or two, they
// are in a box of the process, which still holds its lock; killed then,
// the process loses none of them, and the next start sends each once.
TEST(OutboxProcessTest, ReportsAfterTheStopSurviveAKill) {
  const TempDir dir;
  const ReservedPort down;
  {
    Child c(Child::Args{.admin = down.BaseUrl(), .dir = dir.path(), .flush_ms = 200, .linger = true});
    ASSERT_TRUE(c.Run(1, "quick"));
    ASSERT_TRUE(c.Run(2, "late"));
    ASSERT_TRUE(c.Run(3, "late"));
    // Report 1 is handed in (its first attempt failed) before the stop: on a
    // loaded machine the quick run may not have ended yet when "/run" answers.
    ASSERT_TRUE(WaitUntil([&] { return c.Err().find("callback err") != std::string::npos; }))
        << c.Err();
    c.Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return c.Out().find("run returned") != std::string::npos; }));
    // Report 1 stays in the box closed at the stop (its lock let go).
    EXPECT_EQ(Kept(dir.path()), std::multiset<std::string>{"1"});
    std::ofstream(dir.path() + "/go").flush();
    ASSERT_TRUE(WaitUntil([&] { return Kept(dir.path()).size() == 3; })) << Kept(dir.path()).size();
    EXPECT_EQ(Kept(dir.path()), (std::multiset<std::string>{"1", "2", "3"}));
    // The fresh box is this process's own: a start now would leave it alone.
    EXPECT_EQ(Boxes(dir.path()), 2u);
    c.Kill();
  }
  std::filesystem::remove(dir.path() + "/go");

  FakeAdmin admin(down.port());
  Child next(Child::Args{.admin = down.BaseUrl(), .dir = dir.path()});
  ASSERT_NE(next.Port(), 0);
  for (int job : {1, 2, 3}) EXPECT_TRUE(WaitUntil([&] { return Reports(admin, job) >= 1; })) << job;
  std::this_thread::sleep_for(kQuietPeriod);  // nothing comes twice
  for (int job : {1, 2, 3}) EXPECT_EQ(Reports(admin, job), 1u) << job;
  EXPECT_TRUE(WaitUntil([&] { return Kept(dir.path()).empty(); }));
}

// A stop against an admin that never answers a connect: the removal, the
// drain and the flush each end at their bound, and what was not delivered is
// in the outbox (with LogDir) or named in the last Error line (without).
TEST(OutboxProcessTest, StopAgainstADroppingAdminEndsWithinItsBound) {
  const Blackhole hole;
  ASSERT_TRUE(hole.full());
  struct Row {
    std::string name;
    bool log_dir;
    int drain_ms;
  } rows[] = {{"no drain, LogDir", true, 0}, {"drain, no LogDir", false, 1500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    Child c(Child::Args{.admin = hole.BaseUrl(),
                        .dir = row.log_dir ? dir.path() : "-",
                        .drain_ms = row.drain_ms,
                        .flush_ms = 1000,
                        .connect_ms = 1000});
    ASSERT_TRUE(c.Run(7, "quick"));
    std::this_thread::sleep_for(kSettle);
    const auto start = Clock::now();
    c.Signal(SIGTERM);
    const int status = c.Wait(seconds(20));
    const auto took = Clock::now() - start;
    ASSERT_NE(status, -1);
    // removal (connect bound 1 s) + drain + flush (1 s) + 1 s, and room for
    // a loaded machine.
    EXPECT_LT(took, milliseconds(1000 + row.drain_ms + 1000 + 1000 + 1500))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n"
        << c.Err();
    if (row.log_dir) {
      EXPECT_EQ(Kept(dir.path()).count("7"), 1u) << c.Err();
    } else {
      EXPECT_EQ(c.Count("callback undelivered at stop: 1 reports: logId 7", true), 1u) << c.Err();
    }
  }
}

// A second signal ends the stop within a second, whichever phase it comes
// in; what waits is in the outbox (the run a drain cancels included), and a
// report whose body went out is named instead (it is never sent twice).
TEST(OutboxProcessTest, SecondSignalEndsTheStopInEachPhase) {
  struct Row {
    std::string name;
    bool blackhole;  // else an admin that never answers reports
    int drain_ms;
    int flush_ms;
    int connect_ms;
    std::string phase_line;  // on standard output or error once the phase runs
    bool watch;              // a run that lasts until cancelled
    bool kept;               // the report is in the outbox at the end
  } rows[] = {
      {"removal", true, 0, 1000, 30'000, "", false, true},
      {"drain", true, 30'000, 1000, 300, "Draining: 1 runs", true, true},
      {"flush", false, 0, 30'000, 1000, "执行器摘除成功", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Blackhole hole;
    ASSERT_TRUE(hole.full());
    FakeAdmin admin;
    admin.SetAnswer("/api/callback", {.mode = Answer::Mode::kSilent});
    const TempDir dir;
    Child c(Child::Args{.admin = row.blackhole ? hole.BaseUrl() : admin.BaseUrl(),
                        .dir = dir.path(),
                        .drain_ms = row.drain_ms,
                        .flush_ms = row.flush_ms,
                        .connect_ms = row.connect_ms});
    ASSERT_TRUE(c.Run(5, row.watch ? "watch" : "quick"));
    std::this_thread::sleep_for(kSettle);
    c.Signal(SIGTERM);
    if (row.phase_line.empty()) {
      std::this_thread::sleep_for(kRemovalUnderWay);
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return c.Count(row.phase_line, false) + c.Count(row.phase_line, true) > 0;
      })) << c.Out() << c.Err();
    }
    const auto start = Clock::now();
    c.Signal(SIGTERM);
    ASSERT_NE(c.Wait(seconds(20)), -1);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, milliseconds(2000))  // 1 s, and room for a loaded machine
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n"
        << c.Err();
    EXPECT_EQ(Kept(dir.path()).count("5"), row.kept ? 1u : 0u) << c.Out() << c.Err();
    if (!row.kept) {
      EXPECT_EQ(c.Count("callback undelivered at stop: 1 reports, 0 kept in ", true), 1u)
          << c.Err();
    }
  }
}

// No registration reaches the admin after the removal, though the flush
// that follows is slow and the registration interval short.
TEST(OutboxProcessTest, NoRegistrationAfterTheRemoval) {
  FakeAdmin admin;
  admin.SetAnswer("/api/callback", {.mode = Answer::Mode::kSilent});
  Child c(Child::Args{.admin = admin.BaseUrl(), .flush_ms = 2000});
  ASSERT_TRUE(admin.WaitForRequests("/api/registry", 2, seconds(10)));
  ASSERT_TRUE(c.Run(3, "quick"));
  ASSERT_TRUE(admin.WaitForRequests("/api/callback", 1, seconds(10)));
  c.Signal(SIGTERM);
  ASSERT_NE(c.Wait(seconds(20)), -1);
  const auto removals = admin.RequestsEndingWith("/api/registryRemove");
  ASSERT_EQ(removals.size(), 1u);
  for (const RecordedRequest& r : admin.RequestsEndingWith("/api/registry")) {
    EXPECT_LT(r.at, removals[0].at);
  }
}

}  // namespace
}  // namespace orvane::testing
