/*
 * Exercises spawn, which runs work on a thread of its own and hands back a task. The task's get
 * returns the work's value, or rethrows its exception with the original type. Dropping a task, or
 * move-assigning over it, waits for its work to finish. A thread starter passed as the second
 * argument can refuse the start, which spawn reports as an error without ever running the work.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <cerrno>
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
    // A move-only result still comes back through get.
    return std::make_unique<std::string>("done");
  });
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->valid());
  EXPECT_EQ(*task->get(), "done");

  std::atomic<bool> ran{false};
  auto void_task = spawn([&] { ran = true; });
  ASSERT_TRUE(void_task);
  void_task->get();
  EXPECT_TRUE(ran);
}

TEST(Task, ExceptionOfTheWorkIsRethrownFromGet) {
  auto task = spawn([]() -> int { throw std::logic_error("broken invariant"); });
  ASSERT_TRUE(task);
  try {
    task->get();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "broken invariant");
  }

  auto void_task = spawn([] { throw std::runtime_error("void work"); });
  ASSERT_TRUE(void_task);
  EXPECT_THROW(void_task->get(), std::runtime_error);
}

TEST(Task, DroppingAnUnfinishedTaskWaitsForIt) {
  Notify go;
  std::atomic<bool> finished{false};
  {
    auto task = spawn([&] {
      go.wait();
      finished = true;
    });
    ASSERT_TRUE(task);
    go.notify_one();
  }
  // The block's end destroyed the task, so the work had to finish before this check.
  EXPECT_TRUE(finished);

  // Move-assigning over a running task waits for the old one as well.
  finished = false;
  auto task = spawn([&] {
    go.wait();
    finished = true;
  });
  ASSERT_TRUE(task);
  go.notify_one();
  *task = std::move(*spawn([] {}));
  EXPECT_TRUE(finished);
}

// A refused start is an error of the call: the work never runs and nothing is left to join.
TEST(Task, ARefusedStartIsAnErrorAndTheWorkDoesNotRun) {
  bool ran = false;
  const StartThread refuse = [](std::function<void()>) -> Result<std::thread> {
    return fail(Error::os(os_error_text(EAGAIN), EAGAIN));
  };
  // With this starter spawn never gets a thread, so the call itself fails.
  auto task = spawn([&] { ran = true; }, refuse);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().text(), "资源暂时不可用，请稍后重试");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvok::rt
