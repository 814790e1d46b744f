#include "worker.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::internal {

namespace {

// One parked worker: it waits on its own condition variable, so a hand-over
// wakes exactly the thread that takes the work. Shared, so that the hand-over
// can notify after letting go of the pool's lock (else the woken thread
// would at once block on that lock) while the worker may already be gone.
struct Slot {
  std::condition_variable cv;
  std::function<void()> job;  // guarded by Pool::mu
};

struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> idle;  // guarded by mu; the most recently parked last
  size_t threads = 0;       // guarded by mu
  std::chrono::milliseconds idle_timeout{10'000};  // guarded by mu
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // leaked: detached workers use it until exit
  return *pool;
}

void RunGuarded(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
    // The callers catch their own faults; this only keeps the worker alive.
  }
  job = nullptr;  // release what the job held before parking
}

void WorkerMain(std::function<void()> job) {
  Pool& pool = ThePool();
  auto slot = std::make_shared<Slot>();
  for (;;) {
    RunGuarded(job);
    std::unique_lock lock(pool.mu);
    pool.idle.push_back(slot);
    bool got = slot->cv.wait_for(lock, pool.idle_timeout, [&] { return slot->job != nullptr; });
    if (!got) {
      pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), slot));
      --pool.threads;
      return;
    }
    job = std::move(slot->job);
    slot->job = nullptr;
  }
}

}  // namespace

bool SpawnWorker(std::function<void()> fn) {
  Pool& pool = ThePool();
  std::shared_ptr<Slot> slot;
  {
    std::scoped_lock lock(pool.mu);
    if (!pool.idle.empty()) {
      // LIFO: the hottest thread takes the work; the coldest ones expire.
      slot = std::move(pool.idle.back());
      pool.idle.pop_back();
      slot->job = std::move(fn);
    } else {
      ++pool.threads;
    }
  }
  if (slot) {
    slot->cv.notify_one();
    return true;
  }
  try {
    std::thread(WorkerMain, std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    std::scoped_lock lock(pool.mu);
    --pool.threads;
    return false;
  }
}

size_t WorkerThreads() {
  Pool& pool = ThePool();
  std::scoped_lock lock(pool.mu);
  return pool.threads;
}

size_t IdleWorkers() {
  Pool& pool = ThePool();
  std::scoped_lock lock(pool.mu);
  return pool.idle.size();
}

void SetWorkerIdleTimeout(std::chrono::milliseconds timeout) {
  Pool& pool = ThePool();
  std::scoped_lock lock(pool.mu);
  pool.idle_timeout = timeout;
}

}  // namespace orvane::internal
