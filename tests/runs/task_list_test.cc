/*
 * Checks a map from string keys to shared Task records, first from one thread and then from eight
 * at once. Each test builds its own list, so no state passes between tests. The conditional
 * operations matter most: one stores only into a free key, the other removes only the record the
 * caller names, so a run cannot disturb another run's entry under the same key.
 */
#include "runs/task_list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::internal {
namespace {

TEST(TaskListTest, Operations) {
  taskList l;
  EXPECT_FALSE(l.Exists("1"));
  EXPECT_EQ(l.Get("1"), nullptr);
  l.Del("1");  // nothing to remove
  EXPECT_EQ(l.Len(), 0u);

  auto a = std::make_shared<Task>();
  auto b = std::make_shared<Task>();
  l.Set("1", a);
  l.Set("", b);  // the empty key is a key like any other
  EXPECT_TRUE(l.Exists("1"));
  EXPECT_FALSE(l.Exists("01"));
  EXPECT_EQ(l.Get("1"), a);
  EXPECT_EQ(l.Len(), 2u);

  l.Set("1", b);  // replaces
  EXPECT_EQ(l.Get("1"), b);
  l.Del("1");
  EXPECT_FALSE(l.Exists("1"));
  EXPECT_EQ(l.Len(), 1u);
}

TEST(TaskListTest, DelIfRemovesOnlyTheExpectedRecord) {
  taskList l;
  auto earlier = std::make_shared<Task>();
  auto later = std::make_shared<Task>();
  l.Set("7", later);
  // Records are matched by address; holding both alive here guarantees that their addresses
  // differ.
  EXPECT_FALSE(l.DelIf("7", earlier.get()));  // a late report of an earlier run
  EXPECT_EQ(l.Get("7"), later);
  EXPECT_TRUE(l.DelIf("7", later.get()));
  EXPECT_FALSE(l.Exists("7"));
  EXPECT_FALSE(l.DelIf("7", later.get()));
}

TEST(TaskListTest, SetIfAbsentStoresOnlyIntoAFreeKey) {
  taskList l;
  auto first = std::make_shared<Task>();
  auto second = std::make_shared<Task>();
  EXPECT_EQ(l.SetIfAbsent("3", first), nullptr);
  EXPECT_EQ(l.SetIfAbsent("3", second), first);  // taken: the entry there comes back
  EXPECT_EQ(l.Get("3"), first);
  EXPECT_EQ(l.Len(), 1u);
  EXPECT_TRUE(l.DelIf("3", first.get()));
  EXPECT_EQ(l.SetIfAbsent("3", second), nullptr);
  EXPECT_EQ(l.Get("3"), second);
}

TEST(TaskListTest, ValuesAndLenSeeEveryShard) {
  taskList l;
  // Keys "0" to "199" are distinct, so any shard left out of a total shows as fewer than 200.
  for (int i = 0; i < 200; ++i) l.Set(std::to_string(i), std::make_shared<Task>());
  EXPECT_EQ(l.Len(), 200u);
  EXPECT_EQ(l.Values().size(), 200u);
}

TEST(TaskListTest, ConcurrentUse) {
  taskList l;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 1000; ++i) {
        // Thread 0 uses keys 0 to 999 and thread 7 uses 7000 to 7999. The ranges never overlap, so
        // each thread must find and remove exactly what it stored.
        std::string key = std::to_string(t * 1000 + i);
        auto task = std::make_shared<Task>();
        l.Set(key, task);
        EXPECT_TRUE(l.Exists(key));
        EXPECT_TRUE(l.DelIf(key, task.get()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(l.Len(), 0u);
}

}  // namespace
}  // namespace orvane::internal
