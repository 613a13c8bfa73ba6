#include "runtime/task.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/notify.hpp"

namespace tarvok::rt {
namespace {

TEST(Task, GetReturnsTheValueComputedOnAnotherThread) {
  const auto caller = std::this_thread::get_id();
  auto task = spawn([caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return std::make_unique<std::string>("done");
  });
  EXPECT_TRUE(task.valid());
  EXPECT_EQ(*task.get(), "done");

  std::atomic<bool> ran{false};
  auto void_task = spawn([&] { ran = true; });
  void_task.get();
  EXPECT_TRUE(ran);
}

TEST(Task, ExceptionOfTheWorkIsRethrownFromGet) {
  auto task = spawn([]() -> int { throw std::logic_error("broken invariant"); });
  try {
    task.get();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "broken invariant");
  }

  auto void_task = spawn([] { throw std::runtime_error("void work"); });
  EXPECT_THROW(void_task.get(), std::runtime_error);
}

TEST(Task, DroppingAnUnfinishedTaskWaitsForIt) {
  Notify go;
  std::atomic<bool> finished{false};
  {
    auto task = spawn([&] {
      go.wait();
      finished = true;
    });
    go.notify_one();
  }
  EXPECT_TRUE(finished);

  // Move-assigning over a running task waits for the old one as well.
  finished = false;
  auto task = spawn([&] {
    go.wait();
    finished = true;
  });
  go.notify_one();
  task = spawn([] {});
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarvok::rt
