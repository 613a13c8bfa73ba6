#include "runtime/background_tasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "runtime/notify.hpp"
#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

TEST(BackgroundTasks, WaitIdleCoversWorkSpawnedByWork) {
  BackgroundTasks tasks;
  std::atomic<int> done{0};
  Notify go;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tasks.spawn([&] {
      go.wait();
      EXPECT_TRUE(tasks.spawn([&] { ++done; }));
      ++done;
    }));
  }
  EXPECT_EQ(tasks.running(), 3u);
  ASSERT_TRUE(wait_until([&] { return go.waiting() == 3; }));
  go.notify_waiters();
  tasks.wait_idle();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(tasks.running(), 0u);

  // Idle is not final: the set takes more work afterwards.
  EXPECT_TRUE(tasks.spawn([&] { ++done; }));
  tasks.wait_idle();
  EXPECT_EQ(done, 7);
}

TEST(BackgroundTasks, AnExceptionIsLoggedAndTheOthersGoOn) {
  log::ScopedCapture capture;
  std::atomic<bool> other_ran{false};
  {
    BackgroundTasks tasks;
    EXPECT_TRUE(tasks.spawn([] { throw std::runtime_error("index out of range"); }));
    EXPECT_TRUE(tasks.spawn([&] { other_ran = true; }));
  }
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(capture.count(log::Level::Error, "index out of range"), 1u);
}

TEST(BackgroundTasks, DestructorWaitsForRunningWork) {
  Notify go;
  std::atomic<bool> finished{false};
  {
    BackgroundTasks tasks;
    EXPECT_TRUE(tasks.spawn([&] {
      go.wait();
      finished = true;
    }));
    go.notify_one();
  }
  EXPECT_TRUE(finished);
}

// A start the system refuses is an error of that spawn: the work does not run, the count goes
// back down (wait_idle and the destructor return), and finished workers reaped by the same call
// are joined as usual.
TEST(BackgroundTasks, ARefusedStartLeavesNothingCountedAndNothingToAbort) {
  test::ThreadBudget budget(2);
  Notify go;
  std::atomic<int> ran{0};
  {
    BackgroundTasks tasks(budget.starter());
    ASSERT_TRUE(tasks.spawn([&] { ++ran; }));
    ASSERT_TRUE(wait_until([&] { return tasks.running() == 0; }));
    ASSERT_TRUE(tasks.spawn([&] {
      go.wait();
      ++ran;
    }));
    bool refused_ran = false;
    auto refused = tasks.spawn([&] { refused_ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "资源暂时不可用，请稍后重试");
    EXPECT_EQ(tasks.running(), 1u);
    go.notify_one();
    tasks.wait_idle();
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_FALSE(refused_ran);
    EXPECT_FALSE(tasks.spawn([] {}));
  }
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(budget.refused(), 2u);
}

// Calls back into the tasks when it is destroyed, from another thread so that a lock held
// around the destruction shows as a wait that times out, not as a hang.
struct CallsBackWhenDestroyed {
  struct Call {
    std::promise<void> answered;
    std::atomic<bool> returned{false};
  };
  BackgroundTasks& tasks;
  std::shared_ptr<Call> call;
  bool* answered_out;
  ~CallsBackWhenDestroyed() {
    std::future<void> answer = call->answered.get_future();
    std::thread([&t = tasks, c = call] {
      (void)t.running();
      c->answered.set_value();
      c->returned = true;
    }).detach();
    *answered_out = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
};

// What a refused task captured is released with the tasks' lock free: its destructor may call
// back in.
TEST(BackgroundTasks, ARefusedTaskReleasesItsCapturesOutsideTheLock) {
  test::ThreadBudget budget(0);
  BackgroundTasks tasks(budget.starter());
  bool answered = false;
  auto call = std::make_shared<CallsBackWhenDestroyed::Call>();
  // The task holds the only reference.
  EXPECT_FALSE(tasks.spawn([capture = std::make_shared<CallsBackWhenDestroyed>(
                                tasks, call, &answered)] { (void)capture; }));
  EXPECT_TRUE(answered);
  // The call ends once the lock is free, before the tasks go.
  EXPECT_TRUE(wait_until([&] { return call->returned.load(); }));
}

}  // namespace
}  // namespace tarvok::rt
