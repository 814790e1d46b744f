#include "base/worker.h"

#include <algorithm>
#include <atomic>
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
//
// A worker that has just finished looks for a new function for a moment
// before it sleeps: under load the next run comes within microseconds, and
// a thread still awake takes it without a wake-up (a futex round trip on
// both sides, the larger part of a short run's hand-off).
struct Slot {
  std::condition_variable cv;
  // Written by the hand-over under Pool::mu, before `handed`; read by the
  // worker once it has seen `handed`.
  std::function<void()> job;
  std::atomic<bool> handed{false};
  bool sleeping = false;  // guarded by Pool::mu: waits on cv (else still looking)
};

struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> idle;  // guarded by mu; the most recently parked last
  size_t threads = 0;       // guarded by mu
  std::chrono::milliseconds idle_timeout{10'000};  // guarded by mu
  // guarded by mu: the one idle worker still looking for work, if any. One
  // at a time: many looking would spend the processor the others need.
  Slot* looking = nullptr;
};

// How long a worker that has finished looks for new work before it sleeps:
// polls, each giving the processor away (the thread that hands over work
// may need it, on a machine with few cores). Off by default: measured on
// two shared cores, looking (40 polls) took the futex share of the run path
// from about a third of the samples to a tenth, but the demo's one-connection
// median went from ~23 to ~95 us in two runs out of two.
std::atomic<int> polls{0};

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
    bool look = false;
    {
      std::scoped_lock lock(pool.mu);
      slot->sleeping = false;
      pool.idle.push_back(slot);
      if (!pool.looking) {
        pool.looking = slot.get();
        look = true;
      }
    }
    bool got = false;
    const int n = look ? polls.load(std::memory_order_relaxed) : 0;
    for (int i = 0; i < n && !got; ++i) {
      std::this_thread::yield();
      got = slot->handed.load(std::memory_order_acquire);
    }
    if (!got) {
      std::unique_lock lock(pool.mu);
      if (pool.looking == slot.get()) pool.looking = nullptr;
      slot->sleeping = true;
      got = slot->cv.wait_for(lock, pool.idle_timeout,
                              [&] { return slot->handed.load(std::memory_order_acquire); });
      slot->sleeping = false;
      if (!got) {
        pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), slot));
        --pool.threads;
        return;
      }
    }
    job = std::move(slot->job);
    slot->job = nullptr;
    slot->handed.store(false, std::memory_order_relaxed);
  }
}

}  // namespace

bool SpawnWorker(std::function<void()> fn) {
  Pool& pool = ThePool();
  std::shared_ptr<Slot> slot;
  bool wake = false;
  {
    std::scoped_lock lock(pool.mu);
    if (!pool.idle.empty()) {
      // The worker still looking takes the work; else LIFO: the hottest
      // thread takes it, the coldest ones expire.
      auto it = pool.idle.end() - 1;
      if (pool.looking) {
        auto found = std::find_if(pool.idle.begin(), pool.idle.end(), [&](const auto& s) {
          return s.get() == pool.looking;
        });
        if (found != pool.idle.end()) it = found;  // it always is: looking implies idle
        pool.looking = nullptr;
      }
      slot = std::move(*it);
      pool.idle.erase(it);
      slot->job = std::move(fn);
      slot->handed.store(true, std::memory_order_release);
      // A worker still looking sees `handed` on its own; only a sleeping
      // one is woken. It cannot fall asleep unseen: it sets `sleeping`
      // under the lock held here and checks `handed` before it waits.
      wake = slot->sleeping;
    } else {
      ++pool.threads;
    }
  }
  if (slot) {
    if (wake) slot->cv.notify_one();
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

void SetWorkerPolls(int n) { polls.store(n < 0 ? 0 : n, std::memory_order_relaxed); }

}  // namespace orvane::internal
