// The lanes of the HTTP server: the event loops that serve its connections,
// the threads that run them, and the watchdog that adds threads when the
// handlers block.
//
// The rule. Connections are dealt round-robin to lanes, one per core (at
// most 8). A lane is an io_context run by a thread of its own, which waits
// in the kernel for all of the lane's connections at once and runs their
// steps inline, so a busy server serves many ready connections per wake-up
// and no request crosses threads. A step may block, though (a handler
// waiting for the executor lock, a slow log handler, a reply to a client
// that does not read), and should then hold up only its own connection: a
// watchdog looks at every busy lane each kWatchTick, and a lane whose
// threads have all been inside the same steps since its last look gets one
// more thread, an extra. So a blocked step delays the other connections of
// its lane by two ticks at most. Extras end after kExtraIdle without work.
//
// The bound. A lane gets at most kMaxExtraPerLane extras, the server
// kMaxExtraThreads in all. Past that, a lane whose threads are all blocked
// keeps its other connections waiting until one of its steps ends; that is
// logged once per episode (an episode ends when the watchdog finds no lane
// at its cap with every thread busy).
//
// Why these caps. Handlers block for one reason in practice: the executor
// lock, held by a handler that waits on a slow log handler or a stalled
// standard output, or by a run being set up. The load, hostile, run and
// kill/log integration tests (128 keep-alive connections driving 2,000 runs
// and their kills, then a burst of 2,000 runs; 2 lanes) made the watchdog
// add at most 15 extras in all (8 on one lane) on an idle 2-core machine,
// and 27 (18 on one lane) with two busy loops beside them. 32 per lane and
// 64 in all leave about twice the worst of that, while a stall of every
// handler costs at most 64 threads: each is a kernel task and a few pages
// of stack actually touched.
//
// Threads: Busy is used on the lanes' threads; Start and Stop by the server,
// Stop never from a lane's thread.
#ifndef ORVANE_SRC_HTTP_HTTP_LANES_H_
#define ORVANE_SRC_HTTP_HTTP_LANES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::internal {

inline constexpr int kMaxExtraPerLane = 32;
inline constexpr int kMaxExtraThreads = 64;
inline constexpr std::size_t kMaxLanes = 8;

struct Lane {
  boost::asio::io_context io;
  // Keeps io.run() going while the lane has no connection; dropped by Stop.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::atomic<int> threads{0};     // running io; changed under Lanes::mu_
  std::atomic<int> busy{0};        // of them, inside a step
  std::atomic<uint64_t> steps{0};  // step starts and ends so far
  // The watchdog's own.
  uint64_t steps_seen = 0;  // at its last look
  int extras = 0;           // extra threads running io; guarded by Lanes::mu_
};

class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  // `log_error` may be empty; it is called by the watchdog, outside any lock.
  Lanes(std::size_t count, std::function<void(std::string_view)> log_error);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  std::size_t size() const { return lanes_.size(); }
  Lane& operator[](std::size_t i) { return *lanes_[i]; }

  // Starts a thread for each lane and the watchdog. Returns false when the
  // system refuses a thread; Stop then ends those that did start.
  // REQUIRES: called once.
  bool Start();
  // Lets each thread end once its lane is out of work, wakes the watchdog
  // to end, and waits until every thread has ended. May be called more than
  // once, from any thread but the lanes' own.
  // REQUIRES: no connection left on any lane (else it waits for them).
  void Stop();

  // Marks the calling thread busy with a step on `lane`, for the watchdog.
  class Busy {
   public:
    Busy(Lanes& lanes, Lane& lane);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Lane& lane_;
  };

 private:
  // REQUIRES: mu_ held.
  bool SpawnLocked(Lane& lane, bool extra);
  void LaneThread(Lane& lane, bool extra);
  // Wakes the watchdog if it sleeps.
  void Arm();
  void Watchdog();
  // One look at every lane; true while any is busy.
  bool Look();
  void Log(std::string_view message);

  const std::function<void(std::string_view)> log_error_;
  // Fixed after construction.
  std::vector<std::unique_ptr<Lane>> lanes_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> armed_{false};  // a step has started since the watchdog slept
  std::mutex watch_mu_;             // guards the watchdog's sleep
  std::condition_variable watch_cv_;
  bool cap_logged_ = false;  // the watchdog's own: this episode is logged

  // Taken before watch_mu_ when both are.
  std::mutex mu_;
  std::condition_variable ended_;  // a thread ended
  // State below is guarded by mu_ (and Lane::threads and Lane::extras).
  int threads_ = 0;  // lane threads and the watchdog, alive
  int extras_ = 0;   // of them, extra lane threads
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_LANES_H_
