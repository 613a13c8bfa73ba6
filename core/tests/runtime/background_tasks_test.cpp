#include "runtime/background_tasks.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "runtime/notify.hpp"
#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

TEST(BackgroundTasks, WaitIdleCoversWorkSpawnedByWork) {
  BackgroundTasks tasks;
  std::atomic<int> done{0};
  Notify go;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn([&] {
      go.wait();
      tasks.spawn([&] { ++done; });
      ++done;
    });
  }
  EXPECT_EQ(tasks.running(), 3u);
  ASSERT_TRUE(wait_until([&] { return go.waiting() == 3; }));
  go.notify_waiters();
  tasks.wait_idle();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(tasks.running(), 0u);

  // Idle is not final: the set takes more work afterwards.
  tasks.spawn([&] { ++done; });
  tasks.wait_idle();
  EXPECT_EQ(done, 7);
}

TEST(BackgroundTasks, AnExceptionIsLoggedAndTheOthersGoOn) {
  log::ScopedCapture capture;
  std::atomic<bool> other_ran{false};
  {
    BackgroundTasks tasks;
    tasks.spawn([] { throw std::runtime_error("index out of range"); });
    tasks.spawn([&] { other_ran = true; });
  }
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(capture.count(log::Level::Error, "index out of range"), 1u);
}

TEST(BackgroundTasks, DestructorWaitsForRunningWork) {
  Notify go;
  std::atomic<bool> finished{false};
  {
    BackgroundTasks tasks;
    tasks.spawn([&] {
      go.wait();
      finished = true;
    });
    go.notify_one();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarvok::rt
