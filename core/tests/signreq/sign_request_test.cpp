/*
 * Tests send_sign_request end to end against the fake service: the request it builds and seals,
 * its fallbacks for account key and start date, its failure texts, and the limit on its wait for
 * the reply. seal_sign_request is checked on its own for wiping the password and keys once sealed.
 * The fixture registers the fixture account. api builds a context over one shared HTTP client,
 * with the real runtime unless a test passes another.
 */
#include "service/sign_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "service/api.hpp"
#include "service/models.hpp"
#include "service/sign_request_protection.hpp"
#include "sign_fixture.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using test::kKey;
using test::sample_bundle;

// A user with the fixture account's id and a chosen key and start date.
UserInfo user(std::string key, std::optional<std::string> account_from) {
  UserInfo u;
  u.id = 10086;
  u.key = std::move(key);
  u.account_from = std::move(account_from);
  return u;
}

class SignRequest : public ::testing::Test {
 protected:
  void SetUp() override { test::add_account(service, actions); }

  ApiContext api(rt::Runtime runtime = rt::Runtime::real()) {
    return make_api_context(service.url(), std::string(kKey), client, std::move(runtime));
  }

  UserInfo account = user(std::string(kKey), "2024-03-01 08:00:00");
  test::FakeService service;
  test::FakeSignActions actions{service};
  std::shared_ptr<const net::HttpClient> client = std::make_shared<net::HttpClient>();
};

TEST_F(SignRequest, ServiceAcceptsTheRequestAsSent) {
  log::ScopedCapture cap;
  auto reply = send_sign_request(api(), account, sample_bundle());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->result, 0);
  ASSERT_TRUE(reply->record_id);
  EXPECT_TRUE(actions.refusals().empty());
  EXPECT_TRUE(cap.contains(log::Level::Info, "sign-v4 请求: app.exe"));

  const auto sent = service.requests_for("sign-v4");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> names;
  // Only the protocol headers are kept, so headers the HTTP library adds do not disturb the order
  // check.
  for (const auto& [name, value] : sent[0].headers) {
    if (name.starts_with("X-") || name == "Content-Type") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Key", "X-Action", "Content-Type", "X-Nonce",
                                             "X-Aes-Iv", "X-Payload-Hmac"}));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  // The body is AES ciphertext, so its length is a whole number of 16-byte blocks.
  EXPECT_EQ(sent[0].body.size() % 16, 0u);

  auto record = actions.record(*reply->record_id);
  ASSERT_TRUE(record);
  const std::string nonce(*sent[0].header("X-Nonce"));
  // The check code inside the sealed body must be the one derived from the nonce sent in the
  // header.
  EXPECT_EQ(record->request["checkCode"], nonce_check_code(nonce));
  EXPECT_EQ(record->request["platform"], "Windows GUI");
  // sample_bundle sets no timestamp, and an unset member is not written.
  EXPECT_FALSE(record->request.contains("timestamp"));
}

TEST(SealSignRequest, PasswordAndKeysAreWipedOnceSealed) {
  SignRequestBundle bundle = sample_bundle();
  bundle.password = "hunter2-secret";
  const SignKeys original = derive_sign_keys("iv", std::string(kKey), 10086, "2024-03-01");
  // Only the first three bytes are set; the rest of the array is zero.
  const std::array<std::uint8_t, 16> iv{1, 2, 3};

  SignKeys keys = original;
  auto sealed = seal_sign_request(bundle, keys, iv);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(bundle.password.empty());
  EXPECT_EQ(keys.aes_key, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(keys.mac_key, (std::array<std::uint8_t, 32>{}));
  // The password went into the sealed body before it was wiped.
  auto plain = crypto::aes256_cbc_decrypt(original.aes_key, iv, sealed->ciphertext);
  ASSERT_TRUE(plain);
  EXPECT_EQ(nlohmann::json::parse(as_chars(*plain))["password"], "hunter2-secret");
}

TEST_F(SignRequest, KeyAndDateFallbacksMatchTheService) {
  struct Case {
    const char* what;
    std::string account_key;
    std::optional<std::string> client_from;
    std::optional<std::string> service_from;
  };
  // In each row the client's and the service's start dates reduce to the same prefix. The full
  // date gives 2024-03-01, while an absent date and a seven-byte date both give the empty prefix.
  const Case cases[] = {
      {"empty account key uses the context's", "", "2024-03-01 08:00:00", "2024-03-01 08:00:00"},
      {"absent start date", std::string(kKey), std::nullopt, std::nullopt},
      {"short start date counts as none", std::string(kKey), "2024-03", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The service's start date is set per row, so the keys match only if the client falls back the
    // same way.
    actions.set_account_from(std::string(kKey), c.service_from);
    const UserInfo who = user(c.account_key, c.client_from);
    auto reply = send_sign_request(api(), who, sample_bundle());
    EXPECT_TRUE(reply) << c.what << ": " << reply.error().text();
    if (!reply) continue;
    EXPECT_EQ(reply->result, 0) << c.what << ": " << reply->string_message.value_or("");
    // The header shows the context's key was used even when the account's key is empty.
    EXPECT_EQ(service.requests_for("sign-v4").back().header("X-Key"), kKey);
  }
}

TEST_F(SignRequest, EachRequestHasItsOwnProtection) {
  auto first = send_sign_request(api(), account, sample_bundle());
  auto second = send_sign_request(api(), account, sample_bundle());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->result, 0) << "a repeated nonce would be refused";
  const auto sent = service.requests_for("sign-v4");
  ASSERT_EQ(sent.size(), 2u);
  // A fresh IV per request also makes the ciphertexts differ for the same bundle.
  EXPECT_NE(sent[0].header("X-Aes-Iv"), sent[1].header("X-Aes-Iv"));
  EXPECT_NE(sent[0].body, sent[1].body);
}

TEST_F(SignRequest, FailureTexts) {
  struct Case {
    const char* what;
    test::Reply reply;
    std::string expected_prefix;
  };
  // A 502 gives the unavailable text even with a valid JSON body, so the status is judged before
  // the body; other statuses carry the status line and body text.
  const Case cases[] = {
      {"2xx that is not JSON", test::Reply::text(200, "<html>"), "parse sign-v4 result: "},
      {"2xx without result", test::Reply::json(200, R"({"recordId":5})"), "parse sign-v4 result: "},
      {"gateway status with a JSON body", test::Reply::json(502, R"({"result":0})"),
       "服务器暂时不可用，请稍后重试（sign-v4）"},
      {"other status", test::Reply::text(404, "nope"),
       "服务器返回错误（sign-v4）：HTTP 404 Not Found：nope"},
      {"dropped connection", test::Reply::drop(), "网络请求失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pushed reply is what the next request receives.
    service.peer().push(c.reply);
    // A fresh connection each time: curl sends a request again when a reused one drops.
    auto fresh =
        make_api_context(service.url(), std::string(kKey), std::make_shared<net::HttpClient>());
    auto reply = send_sign_request(fresh, account, sample_bundle());
    EXPECT_FALSE(reply);
    if (reply) continue;
    EXPECT_TRUE(reply.error().text().starts_with(c.expected_prefix))
        << c.what << ": " << reply.error().text();
  }
}

TEST_F(SignRequest, RefusedConnectionAndRandomFailure) {
  int port_owner_gone = 0;
  std::string dead_url;
  {
    test::HttpPeer gone;
    dead_url = gone.url("/v1");
    // Once the peer is gone its port has no listener, so the connection below is refused.
    port_owner_gone = gone.port();
  }
  ASSERT_NE(port_owner_gone, 0);
  auto refused = send_sign_request(make_api_context(dead_url, std::string(kKey), client), account,
                                   sample_bundle());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "无法连接服务器，请检查网络连接或服务器状态后重试");

  rt::Runtime broken = rt::Runtime::real();
  // Every random draw fails, so the IV, the first value drawn, fails before any request is sent.
  broken.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  auto no_iv = send_sign_request(api(broken), account, sample_bundle());
  ASSERT_FALSE(no_iv);
  EXPECT_EQ(no_iv.error().text(), "生成 IV 失败: no entropy");
  EXPECT_TRUE(service.requests_for("sign-v4").empty());
}

TEST_F(SignRequest, ARefusalIsAReplyNotAnError) {
  service.peer().push(test::Reply::json(200, R"({"result":41,"recordId":77})"));
  auto reply = send_sign_request(api(), account, sample_bundle());
  ASSERT_TRUE(reply) << reply.error().text();
  // Result 41 and its record id come back as data; only transport and parse failures are errors.
  EXPECT_EQ(reply->result, 41);
  EXPECT_EQ(reply->record_id, 77);
}

// The service signs before it answers, so a sign reply may take longer than the client's limit
// for other requests and than its stall limit: once the request is sent, only the sign limit
// bounds the wait.
TEST_F(SignRequest, ReplyHasALimitOfItsOwnAndNoStallLimit) {
  auto sign = service.handler("sign-v4");
  std::chrono::milliseconds delay{0};
  // Wraps the real sign handler and holds its reply behind a gate that a detached thread releases
  // after the current delay.
  service.on("sign-v4", [&](const test::RecordedRequest& request, test::FakeAccount& owner) {
    test::Reply reply = sign(request, owner);
    auto gate = std::make_shared<test::Gate>();
    reply.before_head = gate;
    // delay is copied when the handler runs, so each request uses the value send_after set for it.
    std::thread([gate, delay] {
      std::this_thread::sleep_for(delay);
      gate->release();
    }).detach();
    return reply;
  });
  const auto send_after = [&](std::chrono::milliseconds reply_delay,
                              std::chrono::milliseconds stall_limit,
                              std::chrono::milliseconds sign_limit) {
    delay = reply_delay;
    net::ClientOptions options;
    options.timeout = 200ms;  // what the other requests get
    options.low_speed_time = stall_limit;
    ServiceLimits limits;
    limits.sign_total = sign_limit;
    const ApiContext context =
        make_api_context(service.url(), std::string(kKey),
                         std::make_shared<net::HttpClient>(options), rt::Runtime::real(), limits);
    return send_sign_request(context, account, sample_bundle());
  };

  // 600 ms is past the 200 ms general timeout but inside the 1.5 s sign limit, so the reply is
  // still taken.
  auto slow = send_after(600ms, 5s, 1500ms);
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->result, 0);
  // 2.5 s passes the 1.5 s sign limit, which ends the wait with the timeout text.
  auto too_slow = send_after(2500ms, 5s, 1500ms);
  ASSERT_FALSE(too_slow);
  EXPECT_EQ(too_slow.error().text(), "连接服务器超时，请检查网络后重试");
  // The progress check runs about once a second while nothing moves, so this wait spans several
  // stall limits and at least one check.
  auto past_stall_limit = send_after(1500ms, 300ms, 10s);
  // 1.5 s with nothing moving spans five 300 ms stall limits, yet the reply is accepted because
  // the 10 s sign limit is the only bound.
  ASSERT_TRUE(past_stall_limit) << past_stall_limit.error().text();
  EXPECT_EQ(past_stall_limit->result, 0);
}

}  // namespace
}  // namespace tarvok
