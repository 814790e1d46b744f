// The guard around the application's logger: a logger that throws, one that
// blocks, and the order of lines when the logger keeps up.
#include "logs/log_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_logger.h"

namespace orvane::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::CaptureLogger;

// Keeps lines as CaptureLogger does, but blocks on a line equal to `stuck_on`
// until Release(), and throws on a line equal to `throw_on`.
class BlockingLogger final : public Logger {
 public:
  explicit BlockingLogger(std::string stuck_on, std::string throw_on = "")
      : stuck_on_(std::move(stuck_on)), throw_on_(std::move(throw_on)) {}
  void Error(std::string_view f, std::initializer_list<Arg> a) override { Add(true, Sprintf(f, a)); }
  void Info(std::string_view f, std::initializer_list<Arg> a) override { Add(false, Sprintf(f, a)); }

  void Release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStuck(milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stuck_; });
  }
  // Waits until `n` lines are kept; returns them.
  std::vector<CaptureLogger::Line> WaitLines(size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<CaptureLogger::Line> Lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  void Add(bool error, std::string text) {
    std::unique_lock lock(mu_);
    if (text == stuck_on_) {
      stuck_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (text == throw_on_) throw std::runtime_error("logger down");
    lines_.push_back({error, std::move(text)});
    cv_.notify_all();
  }

  const std::string stuck_on_, throw_on_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false, released_ = false;  // guarded by mu_
  std::vector<CaptureLogger::Line> lines_;  // guarded by mu_
};

// With a logger that keeps up, a call returns once its line is written: the
// line is there when the call returns, lines of one thread keep their order,
// and a line logged after another thread's line (the threads handing a turn
// to each other) comes after it.
TEST(GuardedLoggerTest, FastLoggerKeepsOrderAcrossThreads) {
  auto capture = std::make_shared<CaptureLogger>();
  GuardedLogger log(capture);
  log.Info("first %d", {1});
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Lines()[0].text, "first 1");

  // Two threads take turns: each line is written before the other's next.
  capture->Clear();
  constexpr int kTurns = 200;
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  auto player = [&](int me) {
    for (int i = me; i < kTurns; i += 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == i; });
      lock.unlock();
      log.Info("turn %d", {i});
      lock.lock();
      ++turn;
      cv.notify_all();
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  std::vector<CaptureLogger::Line> lines = capture->Lines();
  ASSERT_EQ(lines.size(), size_t{kTurns});
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(lines[i].text, "turn " + std::to_string(i));

  // Many threads at once: every line once, each thread's lines in order.
  capture->Clear();
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          log.Info("%d %d", {t, i});
        } else {
          log.Error("%d %d", {t, i});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  lines = capture->Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.text.c_str(), "%d %d", &t, &i), 2) << l.text;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(l.error, i % 2 == 1) << l.text;
    ++next[t];
  }
  EXPECT_EQ(log.dropped(), 0u);
}

// A logger that throws costs its line only: the call returns, and the lines
// after it are written.
TEST(GuardedLoggerTest, ThrowingLoggerCostsItsLineOnly) {
  auto inner = std::make_shared<BlockingLogger>("", "bad");
  GuardedLogger log(inner);
  log.Info("%s", {"bad"});
  log.Error("after %s", {"bad"});
  std::vector<CaptureLogger::Line> lines = inner->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].error);
  EXPECT_EQ(lines[0].text, "after bad");
}

// A logger stuck on one line holds its caller for the bound, and nobody
// after: later callers go on at once, lines past the queue's bound are
// counted, and once the logger moves the queued lines come out in order,
// followed by one line saying how many were dropped.
TEST(GuardedLoggerTest, StuckLoggerHoldsCallersForTheBoundOnly) {
  auto inner = std::make_shared<BlockingLogger>("stuck");
  GuardedLogger::Bounds bounds;
  bounds.wait = milliseconds(100);
  bounds.max_lines = 5;
  bounds.max_bytes = 1 << 20;
  GuardedLogger log(inner, bounds);

  auto start = steady_clock::now();
  log.Info("%s", {"stuck"});
  auto held = steady_clock::now() - start;
  EXPECT_GE(held, milliseconds(100));
  EXPECT_LT(held, milliseconds(2000));
  ASSERT_TRUE(inner->WaitStuck(milliseconds(1000)));

  start = steady_clock::now();
  for (int i = 0; i < 20; ++i) log.Info("line %d", {i});
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(log.dropped(), 15u);

  inner->Release();
  // The stuck line, the five queued, then the count.
  std::vector<CaptureLogger::Line> lines = inner->WaitLines(7, milliseconds(10'000));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].text, "stuck");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[1 + i].text, "line " + std::to_string(i));
  EXPECT_TRUE(lines[6].error);
  EXPECT_EQ(lines[6].text, "logger: 15 lines dropped while the logger was stuck");

  // Caught up: a caller waits for its line again, and gets it written.
  log.Info("%s", {"again"});
  lines = inner->Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7].text, "again");
}

// The bytes bound counts too, and the count of drops goes where they were:
// before the next line that found room.
TEST(GuardedLoggerTest, BytesBoundAndDropNoticeInPlace) {
  auto inner = std::make_shared<BlockingLogger>("stuck");
  GuardedLogger::Bounds bounds;
  bounds.wait = milliseconds(50);
  bounds.max_lines = 100;
  bounds.max_bytes = 1000;
  GuardedLogger log(inner, bounds);
  log.Info("%s", {"stuck"});
  ASSERT_TRUE(inner->WaitStuck(milliseconds(1000)));
  const std::string big(600, 'x');
  log.Info("%s", {big});           // queued
  log.Info("%s", {big});           // past the bytes: dropped
  log.Info("%s", {"small"});       // fits
  EXPECT_EQ(log.dropped(), 1u);
  inner->Release();
  std::vector<CaptureLogger::Line> lines = inner->WaitLines(4, milliseconds(10'000));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].text, big);
  EXPECT_EQ(lines[2].text, "logger: 1 lines dropped while the logger was stuck");
  EXPECT_EQ(lines[3].text, "small");
}

}  // namespace
}  // namespace orvane::internal
