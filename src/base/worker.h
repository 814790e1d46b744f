// Workers started on demand, without a pool limit.
//
// SpawnWorker runs a function at once on a thread of its own: an idle thread
// left by an earlier function when there is one, else a new thread. Nothing
// ever queues behind a long function. Threads that stay idle for the idle
// time-out end, so the thread count falls back after a burst.
//
// Thread-safe: call from any thread. The pool's state is never destroyed,
// so detached workers are safe while the process exits.
#ifndef ORVANE_SRC_BASE_WORKER_H_
#define ORVANE_SRC_BASE_WORKER_H_

#include <chrono>
#include <cstddef>
#include <functional>

namespace orvane::internal {

// Runs `fn` on a worker thread at once. Returns false, without running it,
// when the system refuses a new thread. `fn` must not throw; anything it
// throws is swallowed so the worker survives.
[[nodiscard]] bool SpawnWorker(std::function<void()> fn);

// Worker threads alive now, busy and idle.
size_t WorkerThreads();
// Worker threads waiting for work now.
size_t IdleWorkers();
// How long an idle worker waits for work before it ends (default 10 s).
void SetWorkerIdleTimeout(std::chrono::milliseconds timeout);
// How many times a worker that has finished looks for new work, giving the
// processor away each time, before it sleeps (default 0: it sleeps at once,
// and every hand-over wakes it). For benchmarks.
void SetWorkerPolls(int n);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_WORKER_H_
