// taskList: text key to Task record, behind its own reader-writer lock.
//
// Each operation holds the lock for its one map operation and calls nothing
// else meanwhile, so a caller may hold the executor lock while using it, and
// no list lock is ever held while another lock is taken. Thread-safe.
#ifndef ORVANE_SRC_TASK_LIST_H_
#define ORVANE_SRC_TASK_LIST_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "task.h"

namespace orvane::internal {

class taskList {
 public:
  // Stores `val` under `key`, replacing an earlier entry.
  void Set(const std::string& key, std::shared_ptr<Task> val);
  // The entry under `key`, or null.
  std::shared_ptr<Task> Get(const std::string& key) const;
  // Removes the entry under `key`; nothing when there is none.
  void Del(const std::string& key);
  // Removes the entry under `key` only while it is `expected` (compared by
  // identity). Returns whether it removed it. A run's late report uses this
  // so that it never removes the entry of a later run of the same job.
  bool DelIf(const std::string& key, const Task* expected);
  bool Exists(const std::string& key) const;
  // Every entry, copied out (in no particular order).
  std::vector<std::shared_ptr<Task>> Values() const;
  size_t Len() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Task>> data;  // guarded by mu
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_TASK_LIST_H_
