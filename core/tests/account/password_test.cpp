/*
 * Tests the sign-password actions against a scripted service rig. It covers how each reply status
 * and body becomes success or an error text, which headers carry the password, and how transport
 * failures are reported. It also checks that no captured log message contains the password. Each
 * table row runs on a fresh rig with exactly one pushed reply.
 */
#include "service/password.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "service_rig.hpp"

namespace tarvok {
namespace {

using test::Reply;

// Searched for in every captured log message and in error texts, so it must not turn up there.
constexpr const char* kPassword = "s3cret-pw";

// What one scripted reply to a password action comes to.
struct ReplyCase {
  Reply reply;
  std::string error;  // empty: accepted
};

template <std::size_t N>
void run_reply_table(Status (*call)(const ApiContext&, std::string_view),
                     const ReplyCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " / " + std::to_string(c.reply.status));
    // A new rig per row, so no earlier reply or recorded request affects the next row.
    ServiceRig rig;
    rig.service.peer().push(c.reply);
    auto outcome = call(rig.context, kPassword);
    // Success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(outcome ? std::string() : outcome.error().text(), c.error);
  }
}

TEST(SignPassword, VerifyReplyTable) {
  // As the rows show, a 200 or 204 with an empty body or a token such as "true", "ok", "1" or "00"
  // is accepted. "false" in any letter case, "invalid" and a doubly quoted "0" fail, with the
  // trimmed, unquoted body as the text. A 401 uses its body or a default text, and 502 and 524 get
  // fixed texts naming the action.
  const ReplyCase cases[] = {
      {Reply::text(200, ""), ""},
      {Reply::text(200, "true"), ""},
      {Reply::text(200, "ok"), ""},
      {Reply::text(200, "1"), ""},
      {Reply::text(200, "00"), ""},
      {Reply::text(204, ""), ""},
      {Reply::json(200, "\"false\""), "false"},
      {Reply::text(200, "FALSE"), "FALSE"},
      {Reply::text(200, "  invalid \n"), "invalid"},
      {Reply::text(200, "\"\"0\"\""), "0"},
      {Reply::text(200, "签名密码错误，请重新输入"), "签名密码错误，请重新输入"},
      {Reply::text(200, "验证失败"), "验证失败"},
      {Reply::text(401, ""), "密码验证失败"},
      {Reply::text(401, "  \"账户已锁定\" "), "账户已锁定"},
      {Reply::text(502, "<html>bad gateway</html>"),
       "服务器暂时不可用，请稍后重试（verify-password）"},
      {Reply::text(524, ""), "服务器响应超时（回源响应超时），请稍后重试（verify-password）"},
  };
  run_reply_table(verify_sign_password, cases);
}

TEST(SignPassword, SetReplyTable) {
  // Setting accepts any 200 body, even one that reads as a refusal; the failing rows are all
  // non-2xx.
  const ReplyCase cases[] = {
      {Reply::text(200, "设置失败"), ""},
      {Reply::text(200, "false"), ""},
      {Reply::text(401, ""), "设置签名密码失败"},
      {Reply::text(400, "\"too short\""), "too short"},
      {Reply::text(503, ""), "服务器暂时不可用，请稍后重试（set-password）"},
  };
  run_reply_table(send_new_sign_password, cases);
}

TEST(SignPassword, RequestsCarryThePasswordInTheirHeaderOnly) {
  ServiceRig rig;
  log::ScopedCapture capture;
  // With no reply pushed, the rig answers by itself and remembers the password that was set, so
  // the later wrong password is refused with "密码错误".
  ASSERT_TRUE(send_new_sign_password(rig.context, kPassword));
  ASSERT_TRUE(verify_sign_password(rig.context, kPassword));
  auto wrong = verify_sign_password(rig.context, "other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "密码错误");

  const struct {
    const char* action;
    const char* header;
  } sent[] = {{"set-password", "X-NewPwd"}, {"verify-password", "X-Password"}};
  for (const auto& s : sent) {
    SCOPED_TRACE(s.action);
    // The first request of each action; the target, the empty body and the exact header set show
    // the password travels only in its own header.
    const auto request = rig.service.requests_for(s.action).at(0);
    EXPECT_EQ(request.target, "/v1");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(ServiceRig::our_headers(request),
              (net::Headers{{"X-Key", kKey},
                            {"X-Action", s.action},
                            {s.header, kPassword},
                            {"Content-Type", "application/json"}}));
  }
  EXPECT_TRUE(capture.contains(log::Level::Info, "验证密码"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "设置签名密码"));
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find(kPassword), std::string::npos);
}

TEST(SignPassword, TransportFailuresNeverShowThePassword) {
  ServiceRig rig;
  log::ScopedCapture capture;
  {
    ServiceRig refused;
    refused.context.base_url = fmt::format("http://127.0.0.1:{}/v1", test::refused_port());
    auto verified = verify_sign_password(refused.context, kPassword);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "无法连接服务器，请检查网络连接或服务器状态后重试");
    // A refused connection is not retried: the rig's clock records no sleeps.
    EXPECT_TRUE(refused.clock.sleeps().empty()) << "one attempt only";
  }
  // A line break cannot go into a header; the refusal names the header, not its value.
  const std::string broken = std::string(kPassword) + "\r\nX-Evil: 1";
  auto refused = verify_sign_password(rig.context, broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("网络请求失败：")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find(kPassword), std::string::npos);
  // The bad header value is rejected before any request reaches the peer.
  EXPECT_EQ(rig.service.peer().request_count(), 0u);

  // A reply that breaks off after it began is a failed read, not a failed send.
  Reply cut = Reply::text(200, "true, and then some more text");
  cut.mode = Reply::Mode::ShortBody;
  rig.service.peer().push(cut);
  auto broken_off = verify_sign_password(rig.context, kPassword);
  ASSERT_FALSE(broken_off);
  EXPECT_TRUE(broken_off.error().text().starts_with("读取服务器响应失败: "))
      << broken_off.error().text();

  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
  }
}

TEST(SignPassword, StatusReplyTable) {
  // As the rows show, the status is a string "status" field of an object, a bare JSON string, or
  // trimmed plain text. A non-string status, a different key or a duplicated key returns the whole
  // body unchanged, and an empty body gives an empty status.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"set_ok","other":1})", "set_ok"},
      {R"( "need_set" )", "need_set"},
      {"need_set\n", "need_set"},
      {R"({"status":5})", R"({"status":5})"},
      {R"({"state":"set_ok"})", R"({"state":"set_ok"})"},
      {R"({"status":"a","status":"b"})", R"({"status":"a","status":"b"})"},
      {"", ""},
  };
  ServiceRig rig;
  for (const auto& [reply, status] : cases) {
    SCOPED_TRACE(reply);
    rig.service.peer().push(Reply::json(200, reply));
    auto got = fetch_password_status(rig.context);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, status);
  }
  const auto request = rig.service.requests_for("get-pwd-status").at(0);
  // The status request sends an empty JSON object as its body.
  EXPECT_EQ(request.body, "{}");

  // With no scripted replies left, the rig's own answer follows whether a password has been set.
  EXPECT_EQ(fetch_password_status(rig.context), "need_set");
  ASSERT_TRUE(send_new_sign_password(rig.context, kPassword));
  EXPECT_EQ(fetch_password_status(rig.context), "set_ok");
}

// The password actions follow the rules of every service request: plain http goes only to a
// loopback host, and a reply is collected up to the client's limit and no further.
TEST(SignPassword, PlainHttpToOtherHostsIsRefusedAndRepliesAreCapped) {
  for (auto* call : {&verify_sign_password, &send_new_sign_password}) {
    ServiceRig rig;
    log::ScopedCapture capture;
    ApiContext remote = rig.context;
    // A plain http URL to a non-loopback host is refused before sending, and the error text ends
    // with the URL.
    remote.base_url = "http://tarvok.invalid/v1";
    auto refused = call(remote, kPassword);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().text(),
        "网络请求失败：明文 http 只能连接本机回环地址，请使用 https：http://tarvok.invalid/v1");

    // One byte over the collection limit fails the read, and the error text names the limit.
    rig.service.peer().push(Reply::text(200, std::string(net::kMaxCollectedBody + 1, 'x')));
    auto too_large = call(rig.context, kPassword);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(),
              fmt::format("读取服务器响应失败: transfer failed: the reply body is larger than {} "
                          "bytes",
                          net::kMaxCollectedBody));
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
    }
  }
}

}  // namespace
}  // namespace tarvok
