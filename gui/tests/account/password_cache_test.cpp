/*
 * Exercises the signing-password commands through the account rig. set_sign_password and a
 * successful verify_password each store a password that get_cached_password reads back; the entry
 * belongs to the active account key and expires on the rig's runtime clock, which the tests
 * advance by hand instead of sleeping. The last test holds a service reply behind a gate so that a
 * verification is still running when an account switch starts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "account_rig.hpp"
#include "base/log.hpp"

namespace tarvok {
namespace {

// The outcome text of get_cached_password for the active key, "null" when nothing is cached.
std::string cached(AccountRig& rig) {
  return AccountRig::outcome(rig.call("get_cached_password"));
}

// The bound is exclusive: the entry is still read at 299 s and gone at 300 s. A successful verify
// starts a new 300 s period, and a refused one leaves the earlier moment alone, so 100 s plus 199
// s still reads the entry and one more second drops it.
TEST(PasswordCommands, CachedForLessThan300SecondsOfTheRuntimeClock) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  EXPECT_EQ(AccountRig::outcome(rig.call("get_pwd_status")), R"("need_set")");
  EXPECT_EQ(AccountRig::outcome(rig.call("set_sign_password", {{"password", "pw 1"}})), "null");
  EXPECT_EQ(AccountRig::outcome(rig.call("get_pwd_status")), R"("set_ok")");
  rig.clock.advance(299s);
  EXPECT_EQ(cached(rig), R"("pw 1")");
  rig.clock.advance(1s);
  EXPECT_EQ(cached(rig), "null");

  EXPECT_EQ(AccountRig::outcome(rig.call("verify_password", {{"password", "pw 1"}})), "true");
  EXPECT_EQ(cached(rig), R"("pw 1")") << "a verification caches afresh";
  rig.clock.advance(100s);
  EXPECT_EQ(AccountRig::outcome(rig.call("verify_password", {{"password", "wrong"}})), "密码错误");
  rig.clock.advance(199s);
  EXPECT_EQ(cached(rig), R"("pw 1")") << "a refusal keeps the earlier entry and its moment";
  rig.clock.advance(1s);
  EXPECT_EQ(cached(rig), "null");
}

TEST(PasswordCommands, TheCacheFollowsTheActiveKey) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  ASSERT_TRUE(rig.call("set_sign_password", {{"password", "pw-a"}}));
  // The same key in another network mode still finds the entry, so the cache goes by key, not by
  // mode.
  rig.use(kKeyA, "direct");
  EXPECT_EQ(cached(rig), R"("pw-a")") << "same key, other mode";
  rig.use(kKeyB);
  EXPECT_EQ(cached(rig), "null") << "another key";
  ASSERT_TRUE(rig.call("set_sign_password", {{"password", "pw-b"}}));
  // Clearing the account also drops the entry just set for B.
  ASSERT_TRUE(rig.call("clear_account"));
  EXPECT_EQ(cached(rig), "null") << "cleared";
}

// A verification for A that is still waiting for the service when the page switches to B:
// the switch waits for it, and the password it caches must not survive into B.
TEST(PasswordCommands, AVerificationHeldAcrossASwitchNeverReachesTheNextAccount) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  ASSERT_TRUE(rig.call("set_sign_password", {{"password", "pw-a"}}));
  auto gate = std::make_shared<test::Gate>();
  test::Reply held = test::Reply::text(200, "true");
  held.before_head = gate;
  rig.service.peer().push(held);
  // Counted before the verify, so the wait below is for the verify's own request and not for
  // anything set_sign_password sent earlier.
  const std::size_t sent = rig.service.peer().request_count();

  auto verify = rig.start("verify_password", {{"password", "pw-a"}});
  ASSERT_TRUE(rig.service.peer().wait_for_requests(sent + 1));
  auto switch_to_b = rig.start("set_account", {{"accountKey", kKeyB}, {"network", "cdn"}});
  // One waiter on the slot lock means the switch is parked behind the verify that holds the slot;
  // the 50 ms check shows it has not finished yet.
  ASSERT_TRUE(test::eventually([&] { return rig.app.state.api_context.lock().waiting() == 1; }));
  EXPECT_EQ(switch_to_b.wait_for(50ms), std::future_status::timeout);

  gate->release();
  EXPECT_EQ(AccountRig::outcome(verify.get()), "true");
  EXPECT_EQ(AccountRig::outcome(switch_to_b.get()), "null");
  // The verify answered true for A, yet nothing is cached once B is active.
  EXPECT_EQ(cached(rig), "null");
}

}  // namespace
}  // namespace tarvok
