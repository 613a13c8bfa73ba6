/*
 * Drives the fake sign service with requests sealed the way the client seals them, and checks what
 * it accepts, refuses and records. The fixture's send draws real protection values and lets a
 * Tamper spoil the bundle, the keys' date prefix, the ciphertext or the MAC text, each at its own
 * stage. It then posts the result with the client's headers. Refusals come back as HTTP 200 with a
 * nonzero result code in the JSON body, so every test reads the reply rather than the status.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "net/http_client.hpp"
#include "service/sign_request_bundle.hpp"
#include "service/sign_request_protection.hpp"
#include "sign_fixture.hpp"

namespace tarvok {
namespace {

using test::kKey;

// What a test may spoil on the way from the bundle to the wire.
struct Tamper {
  // Each hook defaults to doing nothing, so a case sets only the stage it spoils.
  std::function<void(SignRequestBundle&)> bundle = [](SignRequestBundle&) {};
  std::function<void(Bytes&)> ciphertext = [](Bytes&) {};
  std::function<void(std::string&)> mac_text = [](std::string&) {};
  std::optional<std::string> date_prefix;  // replaces the account's own
};

class FakeSignService : public ::testing::Test {
 protected:
  void SetUp() override { test::add_account(service, actions); }

  // Builds and sends a sign request the way the client protects it.
  nlohmann::json send(const Tamper& tamper = {}) {
    auto protection =
        draw_sign_protection([](std::span<std::uint8_t> out) { return crypto::random_bytes(out); });
    EXPECT_TRUE(protection);
    SignRequestBundle bundle = test::sample_bundle();
    // The check code must come from this draw's nonce; the bundle hook runs after it so a case can
    // replace or drop it.
    bundle.check_code = protection->check_code;
    tamper.bundle(bundle);
    // The default date prefix is the first ten bytes of the fixture account's start date, and
    // 10086 is the fixture user id, so untampered keys agree with the service's.
    const SignKeys keys = derive_sign_keys(protection->iv_text, kKey, 10086,
                                           tamper.date_prefix.value_or("2024-03-01"));
    auto sealed = seal_sign_body(*write_sign_request_bundle(bundle), keys, protection->iv);
    EXPECT_TRUE(sealed);
    tamper.ciphertext(sealed->ciphertext);
    tamper.mac_text(sealed->mac_text);
    return post(protection->nonce, protection->iv_text, sealed->mac_text, sealed->ciphertext);
  }

  nlohmann::json post(const std::string& nonce, const std::string& iv_text,
                      const std::string& mac_text, const Bytes& body) {
    net::Request request;
    request.method = "POST";
    request.url = service.url();
    request.headers = {{"X-Key", std::string(kKey)},
                       {"X-Action", "sign-v4"},
                       {"Content-Type", "application/octet-stream"},
                       {"X-Nonce", nonce},
                       {"X-Aes-Iv", iv_text},
                       {"X-Payload-Hmac", mac_text}};
    request.body = body;
    // Kept so a test can send the very same request again, nonce included.
    last_request = request;
    auto response = http.send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error().text());
    // Refusals arrive as status 200 too; only the body's result tells them apart.
    EXPECT_EQ(response->status, 200);
    return nlohmann::json::parse(response->body_text());
  }

  test::FakeService service;
  test::FakeSignActions actions{service};
  net::HttpClient http;
  net::Request last_request;
};

TEST_F(FakeSignService, AcceptsARealRequestAndKeepsItsRecord) {
  const nlohmann::json reply = send();
  ASSERT_EQ(reply["result"], 0) << reply.dump();
  const std::int32_t id = reply["recordId"];
  auto record = actions.record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request["fileName"], "app.exe");
  EXPECT_EQ(record->request["sha1"], nullptr);
  EXPECT_TRUE(actions.refusals().empty());
}

TEST_F(FakeSignService, RefusesEveryProtocolFault) {
  struct Case {
    const char* what;
    Tamper tamper;
    const char* reason;
  };
  std::vector<Case> cases(6);
  cases[0] = {"mac text", {}, "mac mismatch"};
  // Swapping between A and B always changes the first character, whatever it was.
  cases[0].tamper.mac_text = [](std::string& m) { m[0] = m[0] == 'A' ? 'B' : 'A'; };
  cases[1] = {"ciphertext", {}, "mac mismatch"};
  // Flipping one bit of byte 5 keeps the length, so only the MAC check can catch it.
  cases[1].tamper.ciphertext = [](Bytes& c) { c[5] ^= 1; };
  cases[2] = {"key material", {}, "mac mismatch"};
  // An empty date prefix derives keys the service does not use, so the MAC it computes differs.
  cases[2].tamper.date_prefix = "";
  cases[3] = {"check code", {}, "check code mismatch"};
  cases[3].tamper.bundle = [](SignRequestBundle& b) { b.check_code = std::string(32, 'A'); };
  cases[4] = {"missing check code", {}, "malformed request"};
  cases[4].tamper.bundle = [](SignRequestBundle& b) { b.check_code.reset(); };
  cases[5] = {"user id", {}, "user id mismatch"};
  cases[5].tamper.bundle = [](SignRequestBundle& b) { b.user_id = 10087; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nlohmann::json reply = send(c.tamper);
    // Every protocol fault gets result 40 and no record.
    EXPECT_EQ(reply["result"], 40);
    EXPECT_EQ(reply["stringMessage"], c.reason);
    EXPECT_FALSE(reply.contains("recordId"));
  }
}

TEST_F(FakeSignService, RefusesAReplayedNonce) {
  ASSERT_EQ(send()["result"], 0);
  const net::Request first = last_request;
  // The replay carries the same nonce, headers and body, so the refusal can rest only on the nonce
  // having been seen.
  auto again = http.send(first);
  ASSERT_TRUE(again);
  const auto reply = nlohmann::json::parse(again->body_text());
  EXPECT_EQ(reply["result"], 40);
  EXPECT_EQ(reply["stringMessage"], "nonce replayed");
}

// The service signs only with the account's sign password, and each signing moves the account's
// sign count; a refused request leaves both the records and the count alone.
TEST_F(FakeSignService, SignsOnlyWithTheSignPasswordAndCountsSigns) {
  // Reads the count through with_account each time, so it sees what the service changed.
  const auto sign_count = [&] {
    std::int64_t count = -1;
    service.with_account(std::string(kKey), [&](test::FakeAccount& a) { count = a.sign_count; });
    return count;
  };
  struct Case {
    const char* what;
    std::optional<std::string> account_password;
    std::string given;
    int result;
  };
  // Codes 23, 21 and 22 tell a wrong, a missing and an unset password apart; the last row shows a
  // refusal does not block a later signing.
  const Case cases[] = {
      {"right password", "fixture-pw", "fixture-pw", 0},
      {"wrong password", "fixture-pw", "other", 23},
      {"no password given", "fixture-pw", "", 21},
      {"none set at the service", std::nullopt, "fixture-pw", 22},
      {"right password again", "fixture-pw", "fixture-pw", 0},
  };
  std::int64_t signed_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.with_account(std::string(kKey),
                         [&](test::FakeAccount& a) { a.sign_password = c.account_password; });
    Tamper tamper;
    tamper.bundle = [&](SignRequestBundle& b) { b.password = c.given; };
    const nlohmann::json reply = send(tamper);
    EXPECT_EQ(reply["result"], c.result) << reply.dump();
    EXPECT_EQ(reply.contains("recordId"), c.result == 0);
    // The bool adds one only for accepted rows, giving 1, 1, 1, 1, 2 down the table.
    signed_so_far += c.result == 0;
    EXPECT_EQ(sign_count(), signed_so_far);
  }
  EXPECT_TRUE(actions.refusals().empty()) << "password refusals are no protocol faults";
}

}  // namespace
}  // namespace tarvok
