#include "task_list.h"

#include <mutex>
#include <utility>

namespace orvane::internal {

// The replaced or removed record is released after the lock: its last owner
// may be this call, and freeing a record runs the destructors of the user's
// task function object, which must not run under the list's lock.

void taskList::Set(const std::string& key, std::shared_ptr<Task> val) {
  std::unique_lock lock(mu);
  std::swap(data[key], val);
  lock.unlock();
}

std::shared_ptr<Task> taskList::Get(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = data.find(key);
  return it == data.end() ? nullptr : it->second;
}

void taskList::Del(const std::string& key) {
  std::shared_ptr<Task> old;
  std::unique_lock lock(mu);
  auto it = data.find(key);
  if (it == data.end()) return;
  old = std::move(it->second);
  data.erase(it);
  lock.unlock();
}

bool taskList::DelIf(const std::string& key, const Task* expected) {
  std::shared_ptr<Task> old;
  std::unique_lock lock(mu);
  auto it = data.find(key);
  if (it == data.end() || it->second.get() != expected) return false;
  old = std::move(it->second);
  data.erase(it);
  lock.unlock();
  return true;
}

bool taskList::Exists(const std::string& key) const {
  std::shared_lock lock(mu);
  return data.count(key) != 0;
}

std::vector<std::shared_ptr<Task>> taskList::Values() const {
  std::vector<std::shared_ptr<Task>> values;
  std::shared_lock lock(mu);
  values.reserve(data.size());
  for (const auto& [key, val] : data) values.push_back(val);
  return values;
}

size_t taskList::Len() const {
  std::shared_lock lock(mu);
  return data.size();
}

}  // namespace orvane::internal
