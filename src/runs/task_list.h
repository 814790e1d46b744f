// taskList: text key to Task record, spread over shards with a lock each.
//
// Each operation holds one shard's lock for its one map operation and calls
// nothing else meanwhile, so a caller may hold the executor lock while using
// it, and no list lock is ever held while another lock is taken.
// Thread-safe.
//
// Why shards: the run list is written by the serving thread (a run starts)
// and by the admin client's sender thread (a run is reported) at the same
// rate; with one lock the two met on it often enough to show in profiles as
// futex waits. Keys are job ids, so two runs rarely share a shard.
#ifndef ORVANE_SRC_RUNS_TASK_LIST_H_
#define ORVANE_SRC_RUNS_TASK_LIST_H_

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runs/task.h"

namespace orvane::internal {

class taskList {
 public:
  // Stores `val` under `key`, replacing an earlier entry.
  void Set(const std::string& key, std::shared_ptr<Task> val);
  // Stores `val` under `key` when no entry is there and returns null; else
  // stores nothing and returns the entry that is there.
  std::shared_ptr<Task> SetIfAbsent(const std::string& key, std::shared_ptr<Task> val);
  // The entry under `key`, or null.
  std::shared_ptr<Task> Get(const std::string& key) const;
  // Removes the entry under `key`; nothing when there is none.
  void Del(const std::string& key);
  // Removes the entry under `key` only while it is `expected` (compared by
  // identity). Returns whether it removed it. A run's late report uses this
  // so that it never removes the entry of a later run of the same job.
  bool DelIf(const std::string& key, const Task* expected);
  bool Exists(const std::string& key) const;
  // Every entry, copied out (in no particular order; each shard as it was
  // when it was read).
  std::vector<std::shared_ptr<Task>> Values() const;
  size_t Len() const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Task>> data;  // guarded by mu
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_RUNS_TASK_LIST_H_
