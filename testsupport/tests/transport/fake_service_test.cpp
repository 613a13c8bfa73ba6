/*
 * Checks that FakeService routes POSTs by their X-Key and X-Action headers. Unknown keys get 401,
 * unknown actions get 400, and registered handlers run with the matching account. A reply pushed
 * onto the peer is served before normal handling. Requests are recorded per action, and other
 * paths on the peer answer 404.
 */
#include "fake_service.hpp"

#include <gtest/gtest.h>

namespace tarvok::test {
namespace {

// Builds a POST with an empty JSON body, so only the headers select the account and handler.
net::Request action(const FakeService& fake, std::string name, std::string key) {
  net::Request request;
  request.method = "POST";
  request.url = fake.url();
  request.headers = {{"X-Key", std::move(key)}, {"X-Action", std::move(name)}};
  request.body = to_bytes("{}");
  return request;
}

TEST(FakeService, DispatchesOnActionForKnownAccounts) {
  FakeService fake;
  fake.add_account({.key = "k-1", .certs_json = R"([{"id":7}])"});
  fake.on("echo-name", [](const RecordedRequest&, FakeAccount& account) {
    return Reply::text(200, account.name);
  });
  fake.peer().push(Reply::text(503, "gateway"));
  net::HttpClient client;

  struct Case {
    std::string action;
    std::string key;
    std::uint16_t status;
    std::string body;
  };
  // The cases run in order: the first one uses up the scripted 503, and later ones see normal
  // routing.
  const std::vector<Case> cases = {
      {"get-my-cert", "k-1", 503, "gateway"},  // the scripted reply comes first
      {"get-my-cert", "k-1", 200, R"([{"id":7}])"},
      {"echo-name", "k-1", 200, "tester"},
      {"get-my-cert", "k-2", 401, "unknown account key"},
      {"no-such-action", "k-1", 400, "unknown action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << c.key);
    auto response = client.send(action(fake, c.action, c.key));
    EXPECT_TRUE(response);
    if (!response) continue;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body_text(), c.body);
  }
  // Three get-my-cert requests are recorded: the scripted 503, the 200 and the unknown-key 401.
  EXPECT_EQ(fake.requests_for("get-my-cert").size(), 3u);

  net::Request elsewhere = action(fake, "get-my-cert", "k-1");
  // The same headers sent to another path on the peer are not routed and get 404.
  elsewhere.url = fake.peer().url("/v2");
  EXPECT_EQ(client.send(elsewhere)->status, 404);
}

}  // namespace
}  // namespace tarvok::test
