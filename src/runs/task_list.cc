/*
 * Keeps shared task records by text key in hash-selected maps. Single-key calls lock just the
 * shard ShardOf picks, while Values and Len visit the shards one after another. Lookups return
 * shared ownership, so a record found here survives its removal while the caller holds it.
 */
#include "runs/task_list.h"

#include <functional>
#include <utility>

namespace orvane::internal {

// The replaced or removed record is released after the lock: its last owner
// may be this call, and freeing a record runs the destructors of the user's
// task function object, which must not run under the list's lock.

taskList::Shard& taskList::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void taskList::Set(const std::string& key, std::shared_ptr<Task> val) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  // For a new key, operator[] first inserts a null pointer, so val ends up null; otherwise val
  // carries the old record out past the unlock.
  std::swap(s.data[key], val);
  lock.unlock();
}

std::shared_ptr<Task> taskList::SetIfAbsent(const std::string& key, std::shared_ptr<Task> val) {
  Shard& s = ShardOf(key);
  std::scoped_lock lock(s.mu);
  // try_emplace leaves val unmoved when the key exists, so the rejected record is freed with the
  // parameter, after the lock.
  auto [it, stored] = s.data.try_emplace(key, std::move(val));
  return stored ? nullptr : it->second;
}

std::shared_ptr<Task> taskList::Get(const std::string& key) const {
  Shard& s = ShardOf(key);
  std::scoped_lock lock(s.mu);
  auto it = s.data.find(key);
  return it == s.data.end() ? nullptr : it->second;
}

void taskList::Del(const std::string& key) {
  // Declared before the lock, so it is destroyed after it on every path.
  std::shared_ptr<Task> old;
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  auto it = s.data.find(key);
  if (it == s.data.end()) return;
  old = std::move(it->second);
  s.data.erase(it);
  lock.unlock();
}

bool taskList::DelIf(const std::string& key, const Task* expected) {
  std::shared_ptr<Task> old;
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  auto it = s.data.find(key);
  if (it == s.data.end() || it->second.get() != expected) return false;
  old = std::move(it->second);
  s.data.erase(it);
  lock.unlock();
  return true;
}

bool taskList::Exists(const std::string& key) const {
  Shard& s = ShardOf(key);
  std::scoped_lock lock(s.mu);
  return s.data.count(key) != 0;
}

std::vector<std::shared_ptr<Task>> taskList::Values() const {
  std::vector<std::shared_ptr<Task>> values;
  for (const Shard& s : shards_) {
    std::scoped_lock lock(s.mu);
    values.reserve(values.size() + s.data.size());
    for (const auto& [key, val] : s.data) values.push_back(val);
  }
  return values;
}

size_t taskList::Len() const {
  // The total may match no single moment: an entry added to an already counted shard is missed.
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::scoped_lock lock(s.mu);
    n += s.data.size();
  }
  return n;
}

}  // namespace orvane::internal
