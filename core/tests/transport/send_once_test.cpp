// Actions that the service must see at most once are never resent by the HTTP library, even
// when the kept-alive connection they would go out on dies after the service took them.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "file_fixture.hpp"
#include "platform/unique_fd.hpp"
#include "service/api.hpp"
#include "service/models.hpp"
#include "service/password.hpp"
#include "service/sign_record.hpp"
#include "service/sign_request.hpp"
#include "service/sign_request_bundle.hpp"
#include "service/software_api.hpp"
#include "service/upload.hpp"
#include "service/user_info.hpp"
#include "transport_support.hpp"

namespace tarvok {
namespace {

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";

struct Action {
  std::string name;
  // Sends the action once; answers the failure the caller sees ("" when it succeeded).
  std::function<std::string(const ApiContext&)> send;
};

template <typename T>
std::string failure(const Result<T>& result) {
  return result ? std::string() : result.error().text();
}

std::vector<Action> actions_sent_once(const std::string& upload_path) {
  SignRequestBundle bundle;
  bundle.file_name = std::string("app.exe");
  bundle.password = std::string("pw");
  const UserInfo account{7, "n", kKey, std::nullopt, std::nullopt, 0};
  return {
      {"update-user-limit", [](auto& c) { return failure(update_user_name(c, "name")); }},
      {"get-my-soft", [](auto& c) { return failure(fetch_my_software(c)); }},
      {"update-my-soft", [](auto& c) { return failure(update_my_soft_note(c, 1, "note")); }},
      {"get-my-soft-review", [](auto& c) { return failure(fetch_my_reviews(c)); }},
      {"update-my-soft-review", [](auto& c) { return failure(cancel_my_review(c, 1)); }},
      {"create-soft-review",
       [](auto& c) { return failure(submit_software_review(c, UserSoftReview{})); }},
      {"verify-password", [](auto& c) { return failure(verify_sign_password(c, "pw")); }},
      {"set-password", [](auto& c) { return failure(send_new_sign_password(c, "pw")); }},
      {"sign-v4", [=](auto& c) { return failure(send_sign_request(c, account, bundle)); }},
      {"upload-v2",
       [=](auto& c) {
         return failure(upload_file_to_service(c, upload_path, "review", std::nullopt));
       }},
      {"update-sign-record-limit",
       [=](auto& c) {
         // Its failure is only logged.
         log::ScopedCapture capture;
         const platform::UniqueFd held(::open(upload_path.c_str(), O_RDONLY | O_CLOEXEC));
         update_sign_record(1001, c, held.get(), "ok", 0, 0);
         for (const auto& record : capture.records()) {
           if (record.level == log::Level::Warn &&
               record.message.find("签名记录更新失败") != std::string::npos) {
             return record.message;
           }
         }
         return std::string();
       }},
  };
}

// Through one client, a read answered on a kept-alive connection, then the action, which the
// peer takes and drops without a word. It reaches the peer once and the caller gets the
// network error.
TEST(SendOnce, ActionsAreNotResentWhenTheirConnectionDiesAfterTheServiceTookThem) {
  test::TempDir dir;
  const std::string upload_path = dir.put("app.exe", to_bytes("MZ file to upload")).string();
  for (const Action& action : actions_sent_once(upload_path)) {
    SCOPED_TRACE(action.name);
    HttpPeer peer;
    peer.set_handler([&](const RecordedRequest& request) {
      if (request.header("X-Action") == "get-my-cert") return Reply::json(200, "[]");
      return Reply::json(200, "{}");
    });
    test::FakeRuntime clock;
    const ApiContext context = make_api_context(
        peer.url("/v1"), kKey, std::make_shared<net::HttpClient>(), clock.runtime());
    ASSERT_TRUE(post_json_action_with_retry(context, "get-my-cert", "{}"));
    peer.push(Reply::drop());

    const std::string seen = action.send(context);
    std::size_t copies = 0;
    for (const auto& request : peer.requests()) copies += request.header("X-Action") == action.name;
    EXPECT_EQ(copies, 1u);
    EXPECT_NE(seen.find("Empty reply from server"), std::string::npos) << seen;
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// The reads may be resent: they keep reusing their connection, while a connection that carried
// an action is closed after it.
TEST(SendOnce, ReadsKeepTheirConnectionAndActionsCloseTheirs) {
  HttpPeer peer;
  peer.set_handler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
  test::FakeRuntime clock;
  const ApiContext context =
      make_api_context(peer.url("/v1"), kKey, std::make_shared<net::HttpClient>(), clock.runtime());
  ASSERT_TRUE(post_json_action_with_retry(context, "get-user", "{}"));
  ASSERT_TRUE(post_json_action_with_retry(context, "get-pwd-status", "{}"));
  ASSERT_TRUE(call_json_action(context, "update-user-limit", "{}"));
  ASSERT_TRUE(peer.wait_for_closed(1));
  ASSERT_TRUE(post_json_action_with_retry(context, "get-my-cert", "{}"));
  EXPECT_EQ(peer.request_count(), 4u);
  EXPECT_EQ(peer.closed_connections(), 1u) << "the reads shared one connection";
}

}  // namespace
}  // namespace tarvok
