// Faults of the runtime's own making: a logger that throws on every call, a
// logger that blocks for good on one line, and a "/run" body large enough that printing it could cost many times its
// size. Neither may cost a report, a reply, a job or the process.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/run_body.h"
#include "support/served_fixture.h"
#include "base/byte_list.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ThrowingLogger final : public Logger {
 public:
  void Error(std::string_view, std::initializer_list<Arg>) override { Throw(); }
  void Info(std::string_view, std::initializer_list<Arg>) override { Throw(); }
  int calls() const { return calls_.load(); }

 private:
  void Throw() {
    ++calls_;
    throw std::runtime_error("logger down");
  }
  std::atomic<int> calls_{0};
};

class RuntimeFaultsTest : public ExecutorFixture {};

// Every call of the logger throws while runs (one of them panicking),
// registrations, a kill and a stop go on: every run is answered and
// reported, registration goes on, and Run returns after the removal.
TEST_F(RuntimeFaultsTest, ThrowingLoggerCostsNoReportNoReplyNoProcess) {
  auto logger = std::make_shared<ThrowingLogger>();
  auto e = Make({SetLogger(logger)}, Fast(), /*keep_registering=*/true);
  e->RegTask("quick", [](const Context&, const RunReq& p) { return "done " + std::to_string(p.JobID); });
  e->RegTask("boom", [](const Context&, const RunReq&) -> std::string {
    throw std::runtime_error("boom");
  });
  e->RegTask("wait", [](const Context& c, const RunReq&) {
    c.Wait();
    return std::string("stopped");
  });
  std::thread runner([e] { (void)e->Run(); });
  ASSERT_NE(e->TEST_WaitServing(seconds(10)), 0);

  EXPECT_EQ(Run(*e, SimpleRun(1, "wait")), kGeneral);
  for (int64_t job = 2; job <= 4; ++job) EXPECT_EQ(Run(*e, SimpleRun(job, "quick")), kGeneral);
  EXPECT_EQ(Run(*e, SimpleRun(5, "boom")), kGeneral);
  // Refused runs write their refusal before their line.
  EXPECT_NE(Run(*e, SimpleRun(6, "missing")), kGeneral);
  EXPECT_EQ(Kill(*e, R"({"jobId":1})"), kGeneral);
  EXPECT_NE(Kill(*e, R"({"jobId":99})"), kGeneral);

  ASSERT_TRUE(WaitCallbacks(5));
  for (int64_t job = 1; job <= 5; ++job) EXPECT_TRUE(WaitGone(*e, std::to_string(job))) << job;
  std::vector<std::string> reports;
  for (const RecordedRequest& r : Callbacks()) reports.push_back(r.body);
  std::sort(reports.begin(), reports.end());
  const std::vector<std::string> expected = {
      R"([{"logId":1,"logDateTim":0,"executeResult":{"code":200,"msg":"stopped"}}])",
      R"([{"logId":2,"logDateTim":0,"executeResult":{"code":200,"msg":"done 2"}}])",
      R"([{"logId":3,"logDateTim":0,"executeResult":{"code":200,"msg":"done 3"}}])",
      R"([{"logId":4,"logDateTim":0,"executeResult":{"code":200,"msg":"done 4"}}])",
      R"([{"logId":5,"logDateTim":0,"executeResult":{"code":500,"msg":"task panic:boom"}}])",
  };
  EXPECT_EQ(reports, expected);

  // Registration goes on past throwing success lines.
  EXPECT_TRUE(admin_->WaitForRequests("/api/registry", 3, milliseconds(10'000)));
  e->TEST_Stop();
  runner.join();
  EXPECT_EQ(admin_->RequestsEndingWith("/api/registryRemove").size(), 1u);
  EXPECT_GT(logger->calls(), 10);
}

// Blocks for good (until the test lets it go) on the first line that starts
// with `prefix`; keeps the lines it writes.
class BlockingLogger final : public Logger {
 public:
  explicit BlockingLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void Error(std::string_view f, std::initializer_list<Arg> a) override { Add(Sprintf(f, a)); }
  void Info(std::string_view f, std::initializer_list<Arg> a) override { Add(Sprintf(f, a)); }
  void Release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool stuck() {
    std::scoped_lock lock(mu_);
    return stuck_;
  }
  size_t lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  void Add(const std::string& text) {
    std::unique_lock lock(mu_);
    if (!stuck_ && text.rfind(prefix_, 0) == 0) {
      stuck_ = true;
      cv_.wait(lock, [&] { return released_; });
    }
    ++lines_;
  }
  const std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false, released_ = false;  // guarded by mu_
  size_t lines_ = 0;                       // guarded by mu_
};

class BlockingLoggerTest : public ServedFixture {};

// The logger blocks for good on the first "/run"'s parameter line, which the
// handler writes under the executor's lock: runs and kills are still
// answered at once, every run is reported and freed, and Run's stop ends
// within its bounds. Once the logger moves, the lines come out.
TEST_F(BlockingLoggerTest, BlockedLoggerHoldsNoReplyReportJobOrStop) {
  auto logger = std::make_shared<BlockingLogger>("任务参数");
  struct Release {
    std::shared_ptr<BlockingLogger> l;
    ~Release() { l->Release(); }
  } release{logger};
  Serve({SetLogger(logger), LoggerWait(std::chrono::milliseconds(100))});

  for (int64_t job = 1; job <= 3; ++job) {
    const auto start = Clock::now();
    HttpReply r = StartRun(job, "quick");
    EXPECT_EQ(r.body, kGeneral) << job << ": " << r.error;
    EXPECT_LT(Clock::now() - start, seconds(2)) << job;
  }
  EXPECT_TRUE(logger->stuck());
  EXPECT_EQ(StartRun(4, "ctx").body, kGeneral);
  EXPECT_EQ(KillRun(4).body, kGeneral);
  ASSERT_TRUE(WaitCallbacks(4));
  for (int64_t job = 1; job <= 4; ++job) EXPECT_TRUE(WaitGone(*e_, std::to_string(job))) << job;
  std::vector<std::string> reports;
  for (const RecordedRequest& r : Callbacks()) reports.push_back(r.body);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{Report(1, 200, "done 1"), Report(2, 200, "done 2"),
                                               Report(3, 200, "done 3"),
                                               Report(4, 200, "cancelled")}));

  const auto stop = Clock::now();
  e_->TEST_Stop();
  ASSERT_TRUE(Returned(seconds(5)));
  EXPECT_LT(Clock::now() - stop, seconds(5));
  EXPECT_EQ(admin_->RequestsEndingWith("/api/registryRemove").size(), 1u);

  const size_t before = logger->lines();
  logger->Release();
  EXPECT_TRUE(WaitUntil([&] { return logger->lines() > before + 5; }));
}

// A 16 MiB "/run" body is printed as its "req =  " byte list, intact, while
// the request costs less than twice its body beyond the body itself (the
// whole list at once would be four times, and a copy of it eight).
TEST_F(RuntimeFaultsTest, HugeRunBodyIsPrintedIntactInSmallPieces) {
  auto e = Make();
  constexpr size_t kPad = size_t{16} << 20;
  std::string body = SimpleRun(1, "none");
  const size_t json_size = body.size();
  body.reserve(json_size + kPad);
  for (size_t i = 0; i < kPad; ++i) body += static_cast<char>(i % 3 == 0 ? ' ' : i % 3 == 1 ? '\n' : '\t');

  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("orvane-stdout-" + std::to_string(::getpid()));
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
  ::close(fd);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string reply = Run(*e, body);
  ::getrusage(RUSAGE_SELF, &after);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_NE(reply.find("Task not registered"), std::string::npos) << reply.substr(0, 200);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grown_kib, static_cast<long>(2 * body.size() / 1024)) << grown_kib << " KiB";
#endif

  // The line, among whatever else went to standard output meanwhile.
  const std::string expected = "req =  " + internal::ByteList(body);
  std::ifstream in(out);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("req =  ", 0) == 0) {
      found = true;
      EXPECT_TRUE(line == expected) << line.size() << " vs " << expected.size();
    }
  }
  EXPECT_TRUE(found);
  std::error_code ec;
  std::filesystem::remove(out, ec);
}

}  // namespace
}  // namespace orvane::testing
