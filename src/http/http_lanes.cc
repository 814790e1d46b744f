#include "http/http_lanes.h"

#include <string>
#include <utility>

#include "base/worker.h"

namespace orvane::internal {
namespace {

// How often the watchdog looks at busy lanes.
constexpr std::chrono::milliseconds kWatchTick{20};
// How long an extra lane thread waits for work before it ends.
constexpr std::chrono::seconds kExtraIdle{10};

}  // namespace

// The watchdog must never sleep while a lane has every thread inside a step.
// Two pairs of threads race for that, and each pair is a store followed by a
// load of the other's variable on both sides (all sequentially consistent, so
// that at least one side sees the other's store on every machine, not only
// on x86, where a locked add is a full fence anyway):
//   - a step starting (busy += 1, then load armed_) against the watchdog
//     disarming (armed_ = false, then load busy): either the step finds the
//     watchdog disarmed and wakes it, or the watchdog sees the step;
//   - a step starting (busy += 1, then load threads) against an extra
//     retiring (threads -= 1, then load busy): either the step sees the lane
//     without a spare thread and arms, or the retiring thread does.
Lanes::Busy::Busy(Lanes& lanes, Lane& lane) : lane_(lane) {
  lane_.steps.fetch_add(1);
  if (lane_.busy.fetch_add(1) + 1 >= lane_.threads.load()) lanes.Arm();
}

Lanes::Busy::~Busy() {
  lane_.steps.fetch_add(1);
  lane_.busy.fetch_sub(1);
}

Lanes::Lanes(std::size_t count, std::function<void(std::string_view)> log_error)
    : log_error_(std::move(log_error)) {
  lanes_.resize(count);
  for (auto& lane : lanes_) lane = std::make_unique<Lane>();
}

bool Lanes::Start() {
  std::lock_guard lock(mu_);
  ++threads_;
  if (!SpawnWorker([self = shared_from_this()] { self->Watchdog(); })) {
    --threads_;
    return false;
  }
  for (auto& lane : lanes_) {
    if (!SpawnLocked(*lane, false)) return false;
  }
  return true;
}

void Lanes::Stop() {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    for (auto& lane : lanes_) lane->work.reset();
    std::lock_guard watch(watch_mu_);
    watch_cv_.notify_all();
  }
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool Lanes::SpawnLocked(Lane& lane, bool extra) {
  ++lane.threads;
  ++threads_;
  if (extra) {
    ++lane.extras;
    ++extras_;
  }
  if (SpawnWorker([self = shared_from_this(), &lane, extra] { self->LaneThread(lane, extra); })) {
    return true;
  }
  --lane.threads;
  --threads_;
  if (extra) {
    --lane.extras;
    --extras_;
  }
  return false;
}

void Lanes::LaneThread(Lane& lane, bool extra) {
  for (;;) {
    try {
      if (!extra) {
        lane.io.run();  // until a Stop drops the lane's work guard
        break;
      }
      if (lane.io.run_one_for(kExtraIdle) > 0) continue;
      if (lane.io.stopped()) break;
      break;  // idle for kExtraIdle: no longer needed
    } catch (...) {
      // Out of memory inside Beast or Asio: the step's connection is lost,
      // the thread goes on.
    }
  }
  {
    std::lock_guard lock(mu_);
    --lane.threads;
    if (extra) {
      --lane.extras;
      --extras_;
    }
    --threads_;
    ended_.notify_all();
  }
  // A step that started while this thread was spare did not arm the
  // watchdog; with this thread gone its lane may have none (see above).
  if (lane.busy.load() > 0 && lane.busy.load() >= lane.threads.load()) Arm();
}

void Lanes::Arm() {
  // Cheap when already armed, as it is while the server is busy.
  if (armed_.load() || armed_.exchange(true)) return;
  std::lock_guard lock(watch_mu_);
  watch_cv_.notify_one();
}

void Lanes::Watchdog() {
  std::unique_lock lock(watch_mu_);
  while (!stopping_) {
    // Asleep until a step starts.
    watch_cv_.wait(lock, [this] { return armed_.load() || stopping_.load(); });
    bool any_busy = true;
    while (any_busy && !stopping_) {
      if (watch_cv_.wait_for(lock, kWatchTick, [this] { return stopping_.load(); })) break;
      // Not held while looking: a spawn takes mu_, and logging may be slow.
      lock.unlock();
      any_busy = Look();
      if (!any_busy) {
        // A step that starts after this finds the watchdog disarmed and
        // wakes it; one that started before it is seen here.
        armed_ = false;
        for (auto& lane : lanes_) any_busy = any_busy || lane->busy.load() > 0;
        if (any_busy) armed_ = true;
      }
      lock.lock();
    }
  }
  lock.unlock();
  std::lock_guard state(mu_);
  --threads_;
  ended_.notify_all();
}

bool Lanes::Look() {
  bool any_busy = false;
  bool at_cap = false;  // a lane at its cap has every thread busy
  for (auto& lane_ptr : lanes_) {
    Lane& lane = *lane_ptr;
    const uint64_t steps = lane.steps.load();
    const int busy = lane.busy.load();
    if (busy > 0) any_busy = true;
    if (busy >= lane.threads.load()) {
      std::lock_guard state(mu_);
      const bool capped = lane.extras >= kMaxExtraPerLane || extras_ >= kMaxExtraThreads;
      at_cap = at_cap || capped;
      if (steps == lane.steps_seen && !capped && !stopping_) {
        // Every thread of the lane is still in the step it was in at the
        // last look: the lane's other connections wait. Give it another.
        SpawnLocked(lane, true);
      }
    }
    lane.steps_seen = steps;
  }
  if (at_cap && !cap_logged_) {
    cap_logged_ = true;
    Log("http server: every thread of a lane is blocked in a handler and the lane has all the "
        "extra threads it may have (" + std::to_string(kMaxExtraPerLane) + " per lane, " +
        std::to_string(kMaxExtraThreads) + " in all): its other connections wait");
  }
  if (!at_cap) cap_logged_ = false;
  return any_busy;
}

void Lanes::Log(std::string_view message) {
  if (!log_error_) return;
  try {
    log_error_(message);
  } catch (...) {
    // The logger's fault changes nothing here.
  }
}

}  // namespace orvane::internal
