#include "runtime/worker_pool.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "runtime/notify.hpp"
#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

// Work that blocks until released, counting how many have begun and ended.
struct Blocking {
  Notify go;
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};

  std::function<void()> work() {
    return [this] {
      ++begun;
      go.wait();
      ++ended;
    };
  }
};

// Work past the threads waits its turn instead of starting more; a waiting thread is reused.
TEST(WorkerPool, NeverMoreThreadsThanItsMostAndWorkPastThemWaits) {
  test::ThreadBudget budget(100);
  WorkerPool pool(3, budget.starter());
  Blocking blocking;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.post(blocking.work()));
  ASSERT_TRUE(wait_until([&] { return blocking.begun == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(budget.started(), 3u);
  for (int released = 0; released < 10; ++released) {
    ASSERT_TRUE(wait_until([&] { return blocking.go.waiting() > 0; }));
    blocking.go.notify_one();
  }
  pool.wait_idle();
  EXPECT_EQ(blocking.ended, 10);

  // Idle threads take new work; none is added.
  std::atomic<int> quick{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++quick; }));
  pool.wait_idle();
  EXPECT_EQ(quick, 5);
  EXPECT_EQ(budget.started(), 3u);
}

// A refused start costs nothing when a thread already runs: the work waits for it. With no
// thread at all the post fails with the seam's words and the work never runs.
TEST(WorkerPool, ARefusedStartWaitsForTheRunningThreadsOrFailsThePost) {
  {
    test::ThreadBudget budget(1);
    WorkerPool pool(4, budget.starter());
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    pool.wait_idle();
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(pool.threads(), 1u);
  }
  test::ThreadBudget none(0);
  WorkerPool pool(4, none.starter());
  bool ran = false;
  auto posted = pool.post([&] { ran = true; });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text(), "资源暂时不可用，请稍后重试");
  pool.wait_idle();  // nothing is left counted
  EXPECT_FALSE(ran);
}

// Stopping drops the work that has not begun and waits for the work that has.
TEST(WorkerPool, StopDropsQueuedWorkAndWaitsForRunningWork) {
  WorkerPool pool(1);
  Blocking blocking;
  ASSERT_TRUE(pool.post(blocking.work()));
  ASSERT_TRUE(wait_until([&] { return blocking.go.waiting() == 1; }));
  std::atomic<int> queued_ran{0};
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&queued_ran, held] { ++queued_ran; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.stop();
    stopped = true;
  });
  // The dropped work is released before the running work ends.
  ASSERT_TRUE(wait_until([&] { return held.use_count() == 1; }));
  EXPECT_FALSE(stopped);
  blocking.go.notify_one();
  stopper.join();
  EXPECT_EQ(blocking.ended, 1);
  EXPECT_EQ(queued_ran, 0);
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
}  // namespace tarvok::rt
