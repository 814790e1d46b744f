/*
 * Maps a route's name to a Route and a Route to the executors to try, taking the lock just for the
 * round-robin counters and the random generator, which live on between calls.
 */
#include "dev/routing.h"

namespace orvane::dev {

std::optional<Route> ParseRoute(std::string_view name) {
  if (name == "first") return Route::kFirst;
  if (name == "round-robin") return Route::kRoundRobin;
  if (name == "random") return Route::kRandom;
  if (name == "failover") return Route::kFailover;
  return std::nullopt;
}

std::vector<std::string> Router::Plan(Route route, const std::string& name,
                                      const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  switch (route) {
    case Route::kFirst:
      return {candidates.front()};
    case Route::kFailover:
      return candidates;
    case Route::kRoundRobin: {
      std::lock_guard lock(mu_);
      // A new name beyond 1000 drops all the counters, so each rotation starts over.
      if (next_.size() >= kMaxNames && next_.count(name) == 0) next_.clear();
      // With 3 candidates, counts 0, 1, 2, 3 pick indexes 0, 1, 2, 0.
      return {candidates[next_[name]++ % candidates.size()]};
    }
    case Route::kRandom: {
      std::lock_guard lock(mu_);
      std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
      return {candidates[pick(random_)]};
    }
  }
  return {candidates.front()};
}

}  // namespace orvane::dev
