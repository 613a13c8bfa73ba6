/*
 * Tests the first-come first-served semaphore. Waiters get permits in arrival order, and a
 * released permit goes straight to the head waiter instead of back to the free count. The permit
 * guard gives its permit back once, however it is moved or released, and under contention no more
 * permits are held than were issued. Waiters are started one at a time, and waiting() confirms
 * each is queued before the next starts.
 */
#include "runtime/fair_semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

TEST(FairSemaphore, PermitsGoToWaitersInArrivalOrder) {
  FairSemaphore semaphore(1);
  // The only permit is held, so every acquire below has to queue.
  auto held = semaphore.acquire();

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = semaphore.acquire();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one is queued.
    ASSERT_TRUE(wait_until([&] { return semaphore.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Waiter 0 gets this permit, and each waiter's guard passes it on to the next when it ends,
  // giving order 0 to 4.
  held.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(FairSemaphore, AReleasedPermitIsHandedToTheWaiterNotToANewcomer) {
  FairSemaphore semaphore(2);
  auto first = semaphore.acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(second);
  EXPECT_FALSE(semaphore.try_acquire());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto permit = semaphore.acquire();
    got = true;
    // Hold until the newcomer has been refused.
    ASSERT_TRUE(wait_until([&] { return !got; }));
  });
  ASSERT_TRUE(wait_until([&] { return semaphore.waiting() == 1; }));
  // The waiter is queued, so this release must go to it and not to the free count.
  first.release();
  // The permit went straight to the queue: nothing is free for try_acquire, even before the
  // waiter has woken.
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  ASSERT_TRUE(wait_until([&] { return got.load(); }));
  // Clearing got lets the waiter finish only after the refused try_acquire above.
  got = false;
  waiter.join();
  // The waiter's permit is back and second is still held: one of two free.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(FairSemaphore, PermitGuardGivesBackExactlyOnce) {
  FairSemaphore semaphore(1);
  {
    auto permit = semaphore.acquire();
    EXPECT_EQ(semaphore.available(), 0u);
    auto moved = std::move(permit);
    permit.release();  // moved-from: nothing to give back
    EXPECT_EQ(semaphore.available(), 0u);
    moved.release();
    EXPECT_EQ(semaphore.available(), 1u);
  }
  EXPECT_EQ(semaphore.available(), 1u);

  auto a = semaphore.try_acquire();
  ASSERT_TRUE(a);
  FairSemaphore other(1);
  auto b = other.acquire();
  b = std::move(*a);  // b gives its own permit back, then holds a's
  EXPECT_EQ(other.available(), 1u);
  EXPECT_EQ(semaphore.available(), 0u);
  b.release();
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(FairSemaphore, NeverMorePermitsHeldThanIssued) {
  constexpr std::size_t kPermits = 3;
  FairSemaphore semaphore(kPermits);
  std::atomic<std::size_t> holders{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = semaphore.acquire();
        const std::size_t now = ++holders;
        std::size_t seen = most.load();
        // Raises most to now unless another thread already set it higher; a failed
        // compare_exchange_weak reloads seen, so the loop retries against the newer maximum.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads contend for three permits, so holders reaching 4 would mean acquire let one too
  // many in.
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(semaphore.available(), kPermits);
}

}  // namespace
}  // namespace tarvok::rt
