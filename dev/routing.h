// Which of the executors registered under one name a run goes to: the
// choice the central admin makes for a job whose executors share a
// registry key.
//
//   first        the first one (by address)
//   round-robin  the next one each time, per name
//   random       any one
//   failover     the first one, then the next whenever one does not answer
//
// Thread-safe: Plan may be called from any thread.
#ifndef ORVANE_DEV_ROUTING_H_
#define ORVANE_DEV_ROUTING_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::dev {

enum class Route { kFirst, kRoundRobin, kRandom, kFailover };

// "first", "round-robin", "random", "failover"; nothing for anything else.
std::optional<Route> ParseRoute(std::string_view name);

class Router {
 public:
  // The executors to try, in order, for a run named `name` (the key or
  // address it was asked for) among `candidates` (not empty): one for every
  // route but failover, which lists them all from the first.
  std::vector<std::string> Plan(Route route, const std::string& name,
                                const std::vector<std::string>& candidates);

 private:
  static constexpr std::size_t kMaxNames = 1000;  // round-robin counters kept

  std::mutex mu_;
  std::map<std::string, std::size_t> next_;  // round-robin, per name
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_ROUTING_H_
