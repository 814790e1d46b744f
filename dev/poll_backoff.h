// PollBackoff: how long `orvane-dev run` waits between two looks at a run
// and its log. A run that writes keeps being read every `fastest`; one that
// is quiet is read less and less often, the wait doubling up to `slowest`,
// so a long quiet run costs the executor a "/log" request every couple of
// seconds rather than several a second.
//
// Not thread-safe: one per polling loop.
#ifndef ORVANE_DEV_POLL_BACKOFF_H_
#define ORVANE_DEV_POLL_BACKOFF_H_

#include <algorithm>
#include <chrono>

namespace orvane::dev {

class PollBackoff {
 public:
  using ms = std::chrono::milliseconds;
  explicit PollBackoff(ms fastest = ms(100), ms slowest = ms(2000))
      : fastest_(fastest), slowest_(slowest), next_(fastest) {}

  // The wait before the next look; `progress`: the last look brought new
  // lines (or the run's state changed).
  ms Next(bool progress) {
    if (progress) next_ = fastest_;
    const ms wait = next_;
    next_ = std::min(next_ * 2, slowest_);
    return wait;
  }

 private:
  const ms fastest_;
  const ms slowest_;
  ms next_;
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_POLL_BACKOFF_H_
