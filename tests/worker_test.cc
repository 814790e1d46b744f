#include "worker.h"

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

}  // namespace
}  // namespace orvane::internal
