#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "account_rig.hpp"

namespace tarvok {
namespace {

// A request holds the account slot until it is answered; a switch waits for it, and a command
// that comes after the switch waits for the switch and goes out with the new key.
TEST(AccountLockOrder, ASwitchWaitsForRequestsAndLaterCommandsWaitForTheSwitch) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  auto gate = std::make_shared<test::Gate>();
  test::Reply held = test::Reply::json(200, R"({"id":1})");
  held.before_head = gate;
  rig.service.peer().push(held);

  auto user = rig.start("get_user_info");
  ASSERT_TRUE(rig.service.peer().wait_for_requests(1));
  auto& slot_lock = rig.app.state.api_context.lock();
  auto switch_to_b = rig.start("set_account", {{"accountKey", kKeyB}, {"network", "cdn"}});
  ASSERT_TRUE(test::eventually([&] { return slot_lock.waiting() == 1; }));
  auto status = rig.start("get_pwd_status");
  ASSERT_TRUE(test::eventually([&] { return slot_lock.waiting() == 2; }));
  EXPECT_EQ(rig.service.peer().request_count(), 1u) << "nothing passed the waiting switch";

  // Cached passwords need no slot: they are answered while the switch waits.
  EXPECT_EQ(AccountRig::outcome(rig.call("get_cached_password")), "null");

  gate->release();
  EXPECT_EQ(user.get()->at("id"), 1);
  EXPECT_TRUE(switch_to_b.get());
  EXPECT_EQ(AccountRig::outcome(status.get()), R"("need_set")");
  const auto requests = rig.service.requests_for("get-pwd-status");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Key"), kKeyB);
}

// The page hears that a switch waits for the previous account's requests, before it waits; a
// switch that has nothing to wait for says nothing.
TEST(AccountLockOrder, ASwitchThatMustWaitSaysSoBeforeItWaits) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  const auto waits = [&] {
    std::vector<Json> found;
    for (const auto& e : rig.app.shell.events()) {
      if (e.event == "account-switch-waiting") found.push_back(e.payload);
    }
    return found;
  };
  ASSERT_TRUE(rig.call("set_account", {{"accountKey", kKeyA}, {"network", "direct"}}));
  EXPECT_TRUE(waits().empty());

  auto gate = std::make_shared<test::Gate>();
  test::Reply held = test::Reply::json(200, R"([])");
  held.before_head = gate;
  rig.service.peer().push(held);
  auto certs = rig.start("get_my_certs");
  ASSERT_TRUE(rig.service.peer().wait_for_requests(1));
  auto switch_to_b = rig.start("set_account", {{"accountKey", kKeyB}, {"network", "cdn"}});
  ASSERT_TRUE(test::eventually([&] { return !waits().empty(); }));
  EXPECT_EQ(waits(), std::vector<Json>{Json({{"accountKey", kKeyB}, {"network", "cdn"}})});
  EXPECT_EQ(switch_to_b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate->release();
  EXPECT_TRUE(certs.get());
  EXPECT_TRUE(switch_to_b.get());
  EXPECT_EQ(waits().size(), 1u);
  EXPECT_EQ(rig.base_url(), rig.service.url());
}

// A read that stalls holds the slot no longer than the read limit, retries included, so a switch
// waiting behind it answers within that bound. The clock is real; retry waits return at once.
TEST(AccountLockOrder, ASwitchBehindAStalledReadAnswersWithinTheReadLimit) {
  ServiceLimits limits;
  limits.read_total = 1500ms;
  AccountRig rig(limits, test::Rig::no_sleep());
  rig.load_config();
  rig.use(kKeyA);
  auto gate = std::make_shared<test::Gate>();
  for (int attempt = 0; attempt < 3; ++attempt) {
    test::Reply held = test::Reply::json(200, R"({"id":1})");
    held.before_head = gate;
    rig.service.peer().push(held);
  }

  const auto start = std::chrono::steady_clock::now();
  auto user = rig.start("get_user_info");
  ASSERT_TRUE(rig.service.peer().wait_for_requests(1));
  auto switch_to_b = rig.start("set_account", {{"accountKey", kKeyB}, {"network", "cdn"}});
  EXPECT_TRUE(switch_to_b.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, limits.read_total + 1s);
  EXPECT_EQ(AccountRig::outcome(user.get()), "连接服务器超时，请检查网络后重试");
  EXPECT_EQ(rig.service.requests_for("get-user").size(), 1u) << "the stall used up the limit";
  gate->release();
}

}  // namespace
}  // namespace tarvok
