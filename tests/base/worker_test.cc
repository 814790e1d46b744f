#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::internal {
namespace {

// Every function gets a thread at once, even while all others block; idle
// threads are reused and expire.
TEST(WorkerTest, NoQueueingReuseAndExpiry) {
  SetWorkerIdleTimeout(std::chrono::milliseconds(300));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(SpawnWorker([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kN; }));
    release = true;
  }
  cv.notify_all();

  // Once idle, a new function takes a parked thread instead of a new one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IdleWorkers() < kN && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t before = WorkerThreads();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(SpawnWorker([&] { ran = true; }));
  EXPECT_EQ(WorkerThreads(), before);

  // And the idle ones end after the idle time-out.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WorkerThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(WorkerThreads(), 0u);
  SetWorkerIdleTimeout(std::chrono::seconds(10));
}

// A function handed over at any moment of a worker's way from its last
// function into sleep (still looking, falling asleep, asleep) runs at once:
// none waits for the idle time-out (a lost wake-up would), and the one
// thread serves them all.
TEST(WorkerTest, HandOverAtAnyMomentOfParkingRunsAtOnce) {
  SetWorkerIdleTimeout(std::chrono::seconds(5));
  SetWorkerPolls(40);
  // Gaps between the end of one function and the next hand-over.
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0),   std::chrono::microseconds(1),
      std::chrono::microseconds(10),  std::chrono::microseconds(30),
      std::chrono::microseconds(100), std::chrono::microseconds(300),
      std::chrono::microseconds(1000), std::chrono::microseconds(3000)};
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int want = 0;
  for (int round = 0; round < 60; ++round) {
    for (auto gap : gaps) {
      SCOPED_TRACE("gap " + std::to_string(gap.count()) + " us");
      std::this_thread::sleep_for(gap);
      ASSERT_TRUE(SpawnWorker([&] {
        std::scoped_lock lock(mu);
        ++done;
        cv.notify_all();
      }));
      ++want;
      std::unique_lock lock(mu);
      ASSERT_TRUE(
          cv.wait_for(lock, std::chrono::milliseconds(1500), [&] { return done == want; }));
    }
  }
  // The functions ran one after another: one thread or two (the last one
  // may still be on its way to the idle list when the next comes).
  EXPECT_LE(WorkerThreads(), 2u);
  SetWorkerPolls(0);
  SetWorkerIdleTimeout(std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::internal
