#include "runtime/notify.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

// Whether a wait() on `notify` would block: runs it on a thread and sees whether it returns or
// queues. A queued wait is released again before returning.
bool wait_blocks(Notify& notify) {
  std::atomic<bool> returned{false};
  const std::size_t before = notify.waiting();
  std::thread waiter([&] {
    notify.wait();
    returned = true;
  });
  EXPECT_TRUE(wait_until([&] { return returned || notify.waiting() > before; }));
  const bool blocked = !returned;
  if (blocked) notify.notify_waiters();
  waiter.join();
  return blocked;
}

TEST(Notify, PermitRulesWithNobodyWaiting) {
  struct Case {
    std::string name;
    std::function<void(Notify&)> before;
    std::vector<bool> blocks;  // for the waits that follow, in turn
  };
  const std::vector<Case> cases = {
      {"fresh", [](Notify&) {}, {true}},
      {"notify_one stored", [](Notify& n) { n.notify_one(); }, {false, true}},
      {"at most one permit",
       [](Notify& n) {
         n.notify_one();
         n.notify_one();
       },
       {false, true}},
      {"notify_waiters stores nothing", [](Notify& n) { n.notify_waiters(); }, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notify notify;
    c.before(notify);
    for (bool expected : c.blocks) EXPECT_EQ(wait_blocks(notify), expected);
  }
}

// Starts waiters one by one, each queued before the next starts; they record when woken.
struct Waiters {
  explicit Waiters(Notify& n, int count) : notify(n) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, i] {
        notify.wait();
        std::lock_guard lock(mutex);
        woken.push_back(i);
      });
      EXPECT_TRUE(wait_until([&] { return notify.waiting() == static_cast<std::size_t>(i + 1); }));
    }
  }
  std::size_t woken_count() {
    std::lock_guard lock(mutex);
    return woken.size();
  }
  void join() {
    for (auto& t : threads) t.join();
  }

  Notify& notify;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<int> woken;
};

TEST(Notify, NotifyOneWakesTheLongestWaiterOnly) {
  Notify notify;
  Waiters waiters(notify, 3);
  for (std::size_t n = 1; n <= 3; ++n) {
    notify.notify_one();
    ASSERT_TRUE(wait_until([&] { return waiters.woken_count() == n; }));
    EXPECT_EQ(notify.waiting(), 3 - n);
  }
  waiters.join();
  EXPECT_EQ(waiters.woken, (std::vector<int>{0, 1, 2}));
  // Every notify_one found a waiter, so none was stored.
  EXPECT_TRUE(wait_blocks(notify));
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingNow) {
  Notify notify;
  Waiters waiters(notify, 3);
  notify.notify_waiters();
  waiters.join();
  EXPECT_EQ(waiters.woken.size(), 3u);
  EXPECT_TRUE(wait_blocks(notify));
}

TEST(Notify, PingPongLosesNoWakeUp) {
  // Each side notifies before the other is sure to wait; a lost wake-up stalls the exchange, and
  // the watchdog then frees both sides so the test fails instead of hanging.
  constexpr int kRounds = 2000;
  Notify ping;
  Notify pong;
  std::atomic<bool> abandon{false};
  std::atomic<int> rounds{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds && !abandon; ++i) {
      ping.wait();
      pong.notify_one();
    }
  });
  std::thread self([&] {
    for (int i = 0; i < kRounds && !abandon; ++i) {
      ping.notify_one();
      pong.wait();
      ++rounds;
    }
  });
  const bool finished = wait_until([&] { return rounds == kRounds; });
  if (!finished) {
    abandon = true;
    for (int i = 0; i < 4; ++i) {
      ping.notify_waiters();
      pong.notify_waiters();
      ping.notify_one();
      pong.notify_one();
    }
  }
  other.join();
  self.join();
  EXPECT_TRUE(finished) << "stalled after " << rounds << " rounds";
}

TEST(NotifyArmed, KeepsANotificationBetweenArmingAndWaiting) {
  // Two waiters both read "not done yet", then the change comes before either waits: with plain
  // wait() only one of them would get the stored permit; armed, both are released.
  Notify notify;
  Notify::Armed first(notify);
  Notify::Armed second(notify);
  EXPECT_EQ(notify.waiting(), 2u);
  notify.notify_waiters();
  EXPECT_EQ(notify.waiting(), 0u);
  first.wait();
  second.wait();
  // notify_waiters stored nothing for later waits.
  EXPECT_TRUE(wait_blocks(notify));
}

TEST(NotifyArmed, TakesAStoredPermitAndLeavesNothingBehind) {
  Notify notify;
  notify.notify_one();
  {
    Notify::Armed armed(notify);
    EXPECT_EQ(notify.waiting(), 0u);
    armed.wait();  // the permit
  }
  EXPECT_TRUE(wait_blocks(notify));
  {
    // Armed and given up without waiting: no trace, and a notify_one goes to the next waiter.
    Notify::Armed abandoned(notify);
  }
  EXPECT_EQ(notify.waiting(), 0u);
  notify.notify_one();
  EXPECT_FALSE(wait_blocks(notify));
}

TEST(NotifyArmed, WaitBlocksUntilNotified) {
  Notify notify;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    Notify::Armed armed(notify);
    armed.wait();
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return notify.waiting() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(returned);
  notify.notify_one();
  waiter.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace tarvok::rt
