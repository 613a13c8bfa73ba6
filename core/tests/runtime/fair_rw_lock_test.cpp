#include "runtime/fair_rw_lock.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

// Threads that each take the lock once, started one by one so they queue in a known order, and
// record the order in which they get it.
class Queue {
 public:
  explicit Queue(FairRwLock& lock) : lock_(lock) {}
  ~Queue() { join(); }

  // Starts a thread and returns once it is queued on the lock. `held` runs while it holds it.
  void enqueue(
      std::string name, bool write, std::function<void()> held = [] {}) {
    const std::size_t before = lock_.waiting();
    threads_.emplace_back([this, name, write, held] {
      if (write) {
        auto guard = lock_.write();
        record(name);
        held();
      } else {
        auto guard = lock_.read();
        record(name);
        held();
      }
    });
    EXPECT_TRUE(wait_until([&] { return lock_.waiting() == before + 1; })) << name;
  }

  std::vector<std::string> join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  void record(const std::string& name) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
  }

  FairRwLock& lock_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST(FairRwLock, ReadersShareTheLock) {
  FairRwLock lock;
  auto mine = lock.read();
  std::thread other([&] { auto theirs = lock.read(); });
  other.join();  // would hang if readers excluded each other
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FairRwLock, AWaitingWriterHoldsBackLaterReaders) {
  FairRwLock lock;
  auto reading = lock.read();
  Queue queue(lock);
  queue.enqueue("writer", true);
  // Only readers hold the lock, yet this reader queues behind the writer.
  queue.enqueue("late reader", false);
  EXPECT_EQ(lock.waiting(), 2u);
  reading.unlock();
  EXPECT_EQ(queue.join(), (std::vector<std::string>{"writer", "late reader"}));
}

// A writer that cannot have the lock at once is told so before it waits, once, while it is queued
// and the lock is free to be asked about; one that gets it at once is told nothing.
TEST(FairRwLock, AWriterThatMustWaitIsToldBeforeItWaits) {
  FairRwLock lock;
  int told = 0;
  {
    auto free = lock.write([&] { ++told; });
  }
  EXPECT_EQ(told, 0);

  auto reading = lock.read();
  std::atomic<int> told_while_queued{0};
  std::atomic<bool> granted{false};
  std::thread writer([&] {
    auto guard = lock.write([&] {
      if (lock.waiting() == 1 && !granted) ++told_while_queued;
    });
    granted = true;
  });
  EXPECT_TRUE(wait_until([&] { return told_while_queued == 1; }));
  EXPECT_FALSE(granted);
  reading.unlock();
  writer.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(told_while_queued, 1);
}

TEST(FairRwLock, GrantsInArrivalOrderWithAdjacentReadersTogether) {
  FairRwLock lock;
  auto writing = lock.write();

  // r2 and r3 are granted as one batch: each holds the lock until it sees the other inside.
  std::atomic<int> batch{0};
  auto wait_for_partner = [&batch] {
    ++batch;
    EXPECT_TRUE(wait_until([&] { return batch.load() == 2; }));
  };

  Queue queue(lock);
  queue.enqueue("r1", false);
  queue.enqueue("w1", true);
  queue.enqueue("r2", false, wait_for_partner);
  queue.enqueue("r3", false, wait_for_partner);
  queue.enqueue("w2", true);
  writing.unlock();

  auto order = queue.join();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "r1");
  EXPECT_EQ(order[1], "w1");
  std::sort(order.begin() + 2, order.begin() + 4);
  EXPECT_EQ(order[2], "r2");
  EXPECT_EQ(order[3], "r3");
  EXPECT_EQ(order[4], "w2");
}

TEST(FairRwLock, WritersExcludeEveryone) {
  FairRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((t + i) % 3 == 0) {
          auto guard = lock.write();
          if (++writers != 1 || readers != 0) ++violations;
          --writers;
        } else {
          auto guard = lock.read();
          ++readers;
          if (writers != 0) ++violations;
          --readers;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace tarvok::rt
