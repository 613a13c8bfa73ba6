/*
 * Tests the user record: reading replies into UserInfo, the page form from user_info_json, the
 * exact get-user request, the retry rule and renaming through update_user_name. Each case queues a
 * reply on the fake peer or uses the account the rig seeded, then checks the result, the recorded
 * request or the fake clock's sleeps. The reply keys licenseFrom and licenseEnd become the page
 * keys accountFrom and accountEnd.
 */
#include "service/user_info.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "service_rig.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using test::Reply;

TEST(UserInfo, ReadingAndThePageForm) {
  struct Case {
    std::string reply;
    std::string page;   // user_info_json, compact; empty when the reply fails
    std::string error;  // a piece of the failure text
  };
  // A reply key named accountFrom is ignored. 12.0 and the string "3" are refused as integers, and
  // 9223372036854775808 is one past the 64-bit maximum. Top-level arrays and null name the
  // expected struct.
  const Case cases[] = {
      {R"({"id":7,"licenseEnd":"2030-01-01"})",
       R"({"id":7,"name":"","key":"","accountFrom":null,"accountEnd":"2030-01-01","signCount":0})",
       ""},
      {R"({"id":-3,"name":"n","key":"k","licenseFrom":null,"licenseEnd":null,"signCount":9,)"
       R"("other":[1,{"x":null}]})",
       R"({"id":-3,"name":"n","key":"k","accountFrom":null,"accountEnd":null,"signCount":9})", ""},
      {R"({"accountFrom":"page key, not a reply key"})",
       R"({"id":0,"name":"","key":"","accountFrom":null,"accountEnd":null,"signCount":0})", ""},
      {R"({"name":null})", "", "parse user: name: expected a string, found null"},
      {R"({"id":12.0})", "", "parse user: id: expected a 64-bit signed integer"},
      {R"({"signCount":"3"})", "", "parse user: signCount: expected a 64-bit signed integer"},
      {R"({"id":9223372036854775808})", "", "parse user: id: expected a 64-bit signed integer"},
      {R"({"id":1,"id":1})", "", "parse user: duplicate key \"id\""},
      {R"([7,"n"])", "", "parse user: expected struct UserInfo, found an array"},
      {"null", "", "parse user: expected struct UserInfo, found null"},
      {R"({"id":1} x)", "", "parse user: "},
  };
  ServiceRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    rig.service.peer().push(Reply::json(200, c.reply));
    auto user = fetch_user_info(rig.context);
    // An empty page marks a failing case, whose error is checked as a prefix.
    if (c.page.empty()) {
      ASSERT_FALSE(user);
      EXPECT_TRUE(user.error().text().starts_with(c.error)) << user.error().text();
      continue;
    }
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user_info_json(*user).dump(), c.page);
  }
}

TEST(UserInfo, GetUserFromTheFakeServiceIsOneExactRequest) {
  ServiceRig rig;
  rig.service.with_account(kKey, [](test::FakeAccount& a) {
    a.license_from = "2024-03-01 08:00:00";
    a.sign_count = 5;
  });
  auto user = fetch_user_info(rig.context);
  ASSERT_TRUE(user) << user.error().text();
  // The id and name come from the account seeded in the rig's constructor, and the unset license
  // end reads as nullopt.
  EXPECT_EQ(*user, (UserInfo{42, "tester", kKey, "2024-03-01 08:00:00", std::nullopt, 5}));

  const auto request = rig.only("get-user");
  // The rig's base URL ends in extra slashes, yet the target is exactly /v1.
  EXPECT_EQ(request.target, "/v1");
  EXPECT_EQ(request.body, "{}");
  // Only the X- headers and Content-Type are compared, in the order they were sent.
  EXPECT_EQ(ServiceRig::our_headers(request),
            (net::Headers{
                {"X-Key", kKey}, {"X-Action", "get-user"}, {"Content-Type", "application/json"}}));
}

TEST(UserInfo, GetUserIsRetriedOnlyForPassingFaults) {
  {
    ServiceRig rig;
    // A refused port fails to connect and is retried after sleeps of 1 s and then 2 s, with one
    // warning logged per retry.
    rig.context.base_url = fmt::format("http://127.0.0.1:{}/v1", test::refused_port());
    log::ScopedCapture capture;
    auto user = fetch_user_info(rig.context);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().text(), "无法连接服务器，请检查网络连接或服务器状态后重试");
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_EQ(capture.count(log::Level::Warn, "get-user 第 "), 2u);
  }
  {
    ServiceRig rig;
    // An unknown key gets 401 and ends after a single request, with no sleep.
    rig.context = make_api_context(rig.service.url(), "unknown key",
                                   std::make_shared<net::HttpClient>(), rig.clock.runtime());
    auto user = fetch_user_info(rig.context);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().text(),
              "服务器返回错误（get-user）：HTTP 401 Unauthorized：unknown account key");
    EXPECT_EQ(rig.service.peer().request_count(), 1u);
    EXPECT_TRUE(rig.clock.sleeps().empty());
  }
}

TEST(UserInfo, RenameSendsTheNameAsGivenOnce) {
  ServiceRig rig;
  // Leading, inner and trailing spaces are sent and stored as given.
  ASSERT_TRUE(update_user_name(rig.context, "  新 名 "));
  const auto request = rig.only("update-user-limit");
  EXPECT_EQ(request.body, R"({"Name":"  新 名 "})");
  EXPECT_EQ(fetch_user_info(rig.context)->name, "  新 名 ");

  rig.service.peer().push(Reply::text(503, "busy"));
  auto renamed = update_user_name(rig.context, "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "服务器暂时不可用，请稍后重试（update-user-limit）");
  // The count of 2 covers the first rename and this failed one, so the 503 was not retried.
  EXPECT_EQ(rig.service.requests_for("update-user-limit").size(), 2u) << "no second attempt";
}

}  // namespace
}  // namespace tarvok
