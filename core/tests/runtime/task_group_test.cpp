#include "runtime/task_group.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "runtime/notify.hpp"

namespace tarvok::rt {
namespace {

TEST(TaskGroup, JoinAllKeepsSpawnOrderWhateverTheFinishOrder) {
  // Task i may only finish after task i+1, so they finish in reverse.
  std::array<Notify, 4> gates;
  TaskGroup<int> group;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(group.spawn([&gates, i] {
      gates[i].wait();
      if (i > 0) gates[i - 1].notify_one();
      return i * 10;
    }));
  }
  gates[3].notify_one();
  EXPECT_EQ(group.join_all(), (std::vector<int>{0, 10, 20, 30}));
  EXPECT_EQ(group.pending(), 0u);
}

TEST(TaskGroup, NextTakesResultsInFinishOrder) {
  std::array<Notify, 3> gates;
  TaskGroup<int> group;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(group.spawn([&gates, i] {
      gates[i].wait();
      return i;
    }));
  }
  for (int i : {2, 0}) {
    gates[i].notify_one();
    EXPECT_EQ(group.next(), i);
  }
  EXPECT_EQ(group.pending(), 1u);
  gates[1].notify_one();
  // What next() left is still joined in spawn order.
  EXPECT_EQ(group.join_all(), (std::vector<int>{1}));
  EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroup, EmptyGroupEndsAtOnce) {
  TaskGroup<int> group;
  EXPECT_EQ(group.next(), std::nullopt);
  EXPECT_TRUE(group.join_all().empty());
  TaskGroup<void> void_group;
  EXPECT_FALSE(void_group.next());
}

TEST(TaskGroup, ExceptionsSurfaceWhereResultsAreTaken) {
  TaskGroup<int> racing;
  EXPECT_TRUE(racing.spawn([]() -> int { throw std::runtime_error("bug"); }));
  EXPECT_THROW(racing.next(), std::runtime_error);
  EXPECT_EQ(racing.next(), std::nullopt);

  // join_all waits for every task before rethrowing, so none is left running.
  std::atomic<int> finished{0};
  TaskGroup<void> all;
  EXPECT_TRUE(all.spawn([] { throw std::logic_error("first"); }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(all.spawn([&] { ++finished; }));
  EXPECT_THROW(all.join_all(), std::logic_error);
  EXPECT_EQ(finished, 3);
}

TEST(TaskGroup, VoidTasksCountAsTheyFinish) {
  TaskGroup<void> group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(group.spawn([&] { ++ran; }));
  int taken = 0;
  while (group.next()) ++taken;
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(ran, 5);
}

// A task whose thread is refused is no part of the group: the others are taken and joined as
// usual, and next() does not wait for the missing one.
TEST(TaskGroup, ARefusedStartIsAnErrorAndTheOthersGoOn) {
  test::ThreadBudget budget(2);
  TaskGroup<int> group(budget.starter());
  for (int i = 0; i < 4; ++i) {
    auto started = group.spawn([i] { return i; });
    EXPECT_EQ(started.has_value(), i < 2);
  }
  EXPECT_EQ(group.pending(), 2u);
  std::vector<int> got;
  while (auto value = group.next()) got.push_back(*value);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  EXPECT_TRUE(group.join_all().empty());
}

}  // namespace
}  // namespace tarvok::rt
