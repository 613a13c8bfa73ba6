/*
 * Tests OnceCache, which keeps the first successful result of get_or_try. A failure or an
 * exception leaves it empty, so the next caller tries again, and once a value is cached no
 * computation runs. Crowd holds one computation in flight while six more callers arrive, then ends
 * it with a chosen outcome. On success all callers share its value; on failure one waiter computes
 * for the rest.
 */
#include "runtime/once_cache.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "wait_until.hpp"

namespace tarvok::rt {
namespace {

using Certs = std::vector<std::string>;

TEST(OnceCache, AFailureLetsTheNextCallerTryAgain) {
  OnceCache<Certs> cache;
  int calls = 0;
  auto failing = [&]() -> Result<Certs> {
    ++calls;
    return fail("获取证书列表失败");
  };
  auto working = [&]() -> Result<Certs> {
    ++calls;
    return Certs{"alpha", "beta"};
  };

  auto first = cache.get_or_try(failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "获取证书列表失败");
  EXPECT_EQ(cache.get(), std::nullopt);

  EXPECT_EQ(cache.get_or_try(working), (Certs{"alpha", "beta"}));
  // Cached now: neither computation runs again, not even the failing one.
  EXPECT_EQ(cache.get_or_try(failing), (Certs{"alpha", "beta"}));
  EXPECT_EQ(cache.get_or_try(working), (Certs{"alpha", "beta"}));
  // Only the first failing and the first working calls ran; the later two were served from the
  // cache.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.get(), (Certs{"alpha", "beta"}));
}

TEST(OnceCache, AnExceptionDoesNotLeaveTheCacheBusy) {
  OnceCache<int> cache;
  // The exception passes through get_or_try, and the next call must run its own computation
  // instead of waiting on an entry left busy.
  EXPECT_THROW((void)cache.get_or_try([]() -> Result<int> { throw std::logic_error("bug"); }),
               std::logic_error);
  EXPECT_EQ(cache.get_or_try([]() -> Result<int> { return 3; }), 3);
}

// One computation is held in flight while others arrive; `outcome` decides how it ends.
struct Crowd {
  static constexpr int kCallers = 6;
  OnceCache<int> cache;
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  Notify release_first;
  // Slot 0 is for the first caller and slots 1 to 6 for the crowd; each starts as 0 until its
  // thread overwrites it.
  std::vector<Result<int>> results = std::vector<Result<int>>(kCallers + 1, 0);

  void run(Result<int> first_outcome) {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      results[0] = cache.get_or_try([&]() -> Result<int> {
        ++calls;
        release_first.wait();
        return first_outcome;
      });
    });
    // The first computation has started and holds the cache busy before any other caller is
    // launched.
    ASSERT_TRUE(wait_until([&] { return calls == 1; }));
    for (int i = 1; i <= kCallers; ++i) {
      threads.emplace_back([this, i] {
        ++arrived;
        results[i] = cache.get_or_try([&]() -> Result<int> {
          ++calls;
          return 100 + i;
        });
      });
    }
    ASSERT_TRUE(wait_until([&] { return arrived == kCallers; }));
    // Ending the first computation lets its outcome decide what the other callers get.
    release_first.notify_one();
    for (auto& t : threads) t.join();
  }
};

TEST(OnceCache, ConcurrentCallersShareTheOneComputation) {
  Crowd crowd;
  crowd.run(42);
  EXPECT_EQ(crowd.calls, 1);
  for (const auto& r : crowd.results) EXPECT_EQ(r, 42);
}

TEST(OnceCache, WhenTheComputationInFlightFailsOneWaiterComputesForTheRest) {
  Crowd crowd;
  crowd.run(fail("网络错误"));
  // The first computation failed, and exactly one waiter then computed for everyone.
  EXPECT_EQ(crowd.calls, 2);
  ASSERT_FALSE(crowd.results[0]);
  EXPECT_EQ(crowd.results[0].error().text(), "网络错误");
  // Whoever computed second, everyone after the failure got that one value.
  ASSERT_TRUE(crowd.cache.get());
  const int value = *crowd.cache.get();
  // Crowd computations return 100 + i, so a cached value above 100 came from one of them.
  EXPECT_GT(value, 100);
  for (int i = 1; i <= Crowd::kCallers; ++i) EXPECT_EQ(crowd.results[i], value);
}

}  // namespace
}  // namespace tarvok::rt
