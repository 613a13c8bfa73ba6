/*
 * Tests the shared AppState built by a test::Rig. One case checks that a fresh state is empty with
 * every sign permit free. Two cases run real threads, on the account_key lock and on the
 * sign_permits semaphore, and use eventually() polling to fix the order in which threads arrive.
 * The last case checks the half-open time window in which usable_password hands out a cached
 * password.
 */
#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rig.hpp"
#include "test_util.hpp"

namespace tarvok::app {
namespace {

TEST(AppState, StartsEmptyWithFivePermits) {
  test::Rig rig;
  AppState& s = rig.state;
  EXPECT_FALSE(s.remote_config.read()->has_value());
  EXPECT_EQ(*s.api_context.read(), nullptr);
  EXPECT_EQ(*s.account_key.read(), "");
  EXPECT_EQ(s.sign_permits->available(), kSignPermits);
  EXPECT_FALSE(s.cached_password.get().has_value());
  EXPECT_EQ(s.upload_queue.get(), nullptr);
  EXPECT_FALSE(s.exit_after_uploads->load());
  EXPECT_FALSE(s.downloaded_update.get().has_value());
  EXPECT_FALSE(s.update_downloading.load());
  // Building an AppState from default-constructed AppStateParts must throw std::logic_error rather
  // than give an unusable state.
  EXPECT_THROW(AppState(AppStateParts{}), std::logic_error);
}

TEST(AppState, AWaitingWriterHoldsBackLaterReaders) {
  test::Rig rig;
  auto& key = rig.state.account_key;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };

  // The read guard sits on the heap so the test can drop it at a chosen moment with reset(); until
  // then the writer cannot enter.
  auto first_reader = std::make_unique<decltype(key.read())>(key.read());
  std::thread writer([&] {
    auto w = key.write();
    *w = "new-key";
    note("writer");
  });
  // The late reader only starts once the writer is known to be queued, so it arrives strictly
  // after the writer.
  ASSERT_TRUE(eventually([&] { return key.lock().waiting() == 1; }));
  std::thread late_reader([&] {
    auto r = key.read();
    note("reader saw " + *r);
  });
  ASSERT_TRUE(eventually([&] { return key.lock().waiting() == 2; }));
  // Both threads are now blocked, so the late reader did not slip past the queued writer even
  // though only a read lock is held.
  EXPECT_TRUE(order.empty());
  first_reader.reset();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw new-key"}));
}

TEST(AppState, TheSixthSignerWaitsForAPermit) {
  test::Rig rig;
  auto permits = rig.state.sign_permits;
  std::vector<rt::FairSemaphore::Permit> held;
  // Every permit is taken, so the next acquire has to block.
  for (std::size_t i = 0; i < kSignPermits; ++i) held.push_back(permits->acquire());
  std::atomic<bool> sixth_signing{false};
  std::thread sixth([&] {
    auto permit = permits->acquire();
    sixth_signing = true;
  });
  ASSERT_TRUE(eventually([&] { return permits->waiting() == 1; }));
  EXPECT_FALSE(sixth_signing.load());
  // Dropping one Permit gives its slot back, which is what unblocks the sixth thread.
  held.pop_back();
  sixth.join();
  EXPECT_TRUE(sixth_signing.load());
  held.clear();
  // The sixth thread's permit was released when its lambda ended, so nothing leaks and the count
  // returns to kSignPermits.
  EXPECT_EQ(permits->available(), kSignPermits);
}

TEST(AppState, CachedPasswordIsHandedOutForFiveMinutes) {
  const rt::SteadyTime at = rt::SteadyTime{} + 1000s;
  const std::optional<CachedPassword> cached = CachedPassword{"pw", at};
  struct Case {
    std::chrono::milliseconds after;
    bool usable;
  };
  // The window is half-open: 299,999 ms after the cache time is still usable and exactly 300,000
  // ms is not.
  const Case cases[] = {{0ms, true}, {299'999ms, true}, {300'000ms, false}, {900'000ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    auto got = usable_password(cached, at + c.after);
    EXPECT_EQ(got.has_value(), c.usable);
    if (got) {
      EXPECT_EQ(*got, "pw");
    }
  }
  EXPECT_FALSE(usable_password(std::nullopt, at).has_value());
}

}  // namespace
}  // namespace tarvok::app
