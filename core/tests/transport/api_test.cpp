/*
 * Tests the service API calls: make_api_context normalises the base URL, post_json_action sends
 * one POST carrying the key and action as headers, call_json_action makes one attempt, and
 * post_json_action_with_retry retries some failures with waits. Api bundles a local HTTP peer, a
 * runtime that records each sleep, and a context aimed at that peer, so a test queues replies,
 * makes a call and checks the requests the peer saw, the recorded sleeps, warnings logged and the
 * error text shown to the user. Other tests cover the gateway status table, how much of a body
 * logs and errors quote, the loopback-only rule for plain http, proxy bypass and a process out of
 * file descriptors.
 */
#include "service/api.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "bounded_child.hpp"
#include "fake_runtime.hpp"
#include "transport_support.hpp"

namespace tarvok {
namespace {

// peer is declared before context so its URL exists when context is built; the doubled slash in
// "/v1//" is trimmed, as the first test checks.
struct Api {
  HttpPeer peer;
  test::FakeRuntime clock;
  ApiContext context;

  explicit Api(std::string key = "11111111-2222-3333-4444-555555555555",
               net::ClientOptions options = {})
      : context(make_api_context(peer.url("/v1//"), std::move(key),
                                 std::make_shared<net::HttpClient>(options), clock.runtime())) {}
};

// The request goes to base_url itself with no action path appended; the action travels in X-Action
// and the key in X-Key, in that order, with a JSON content type.
TEST(Api, PostsTheActionToExactlyTheBaseUrl) {
  Api api;
  EXPECT_EQ(api.context.base_url, api.peer.url("/v1"));
  api.peer.push(Reply::json(200, "[]"));
  auto reply = post_json_action(api.context, "get-my-cert", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "[]");
  const auto request = api.peer.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1");
  EXPECT_EQ(request.body, "{}");
  // Only headers this code sets are kept, since the client adds its own around them.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : request.headers) {
    if (header.first.starts_with("X-") || header.first == "Content-Type") ours.push_back(header);
  }
  EXPECT_EQ(ours, (net::Headers{{"X-Key", "11111111-2222-3333-4444-555555555555"},
                                {"X-Action", "get-my-cert"},
                                {"Content-Type", "application/json"}}));
}

// Any 2xx status is success, 300 and above is an HTTP error that keeps its body, and bytes that
// are not valid UTF-8 in either body come out as the replacement character.
TEST(Api, StatusRangeAndBodyDecoding) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, "", true, ""},
      {204, "", true, ""},
      {299, "edge", true, "edge"},
      {200,
       "a\xff"
       "b",
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {300, "moved", false, "moved"},
      {404, "\xc3(", false, "\xEF\xBF\xBD("},
  };
  // One Api serves all cases; each pushes one reply and consumes it with one call.
  Api api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.peer.push(Reply::text(c.status, c.body));
    auto reply = post_json_action(api.context, "x", "{}");
    EXPECT_EQ(reply.has_value(), c.ok);
    if (reply.has_value() != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(*reply, c.text);
    } else {
      EXPECT_TRUE(reply.error().http());
      if (!reply.error().http()) continue;
      EXPECT_EQ(reply.error().http()->status, c.status);
      EXPECT_EQ(reply.error().http()->body, c.text) << "an error reply keeps its body";
    }
  }
}

// Three 503 replies: the first two failures wait 1 s then 2 s, the third ends the call with the
// gateway text, so three requests and two sleeps, with a warning for each retry and for the final
// failure.
TEST(Api, GatewayStatusThreeTimesRetriesTwiceThenGivesTheGatewayText) {
  Api api;
  for (int i = 0; i < 3; ++i) api.peer.push(Reply::text(503, "busy"));
  log::ScopedCapture capture;
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "服务器暂时不可用，请稍后重试（get-my-cert）");
  EXPECT_EQ(api.peer.request_count(), 3u);
  EXPECT_EQ(api.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));

  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Warn) {
      EXPECT_EQ(record.target, "tarvok_core::api");
      warnings.push_back(record.message);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "get-my-cert 第 1/3 次请求失败，1s 后重试: HTTP 503：busy",
                          "get-my-cert 第 2/3 次请求失败，2s 后重试: HTTP 503：busy",
                          "get-my-cert 请求失败: HTTP 503（服务器暂时不可用）, body: busy",
                      }));
}

// One 503 then success: a single 1 s wait, one warning, and the second reply's body returned.
TEST(Api, GatewayStatusThenSuccessReturnsTheSecondReply) {
  Api api;
  api.peer.push(Reply::text(503, "busy"));
  api.peer.push(Reply::json(200, R"([{"id":1}])"));
  log::ScopedCapture capture;
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"([{"id":1}])");
  EXPECT_EQ(api.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(capture.count(log::Level::Warn), 1u);
}

// Statuses outside the gateway table fail on the first attempt with no wait or warning; the text
// carries the status, its reason phrase or "<unknown status code>", and the body when there is
// one.
TEST(Api, OtherStatusesAreNotRetriedAndShowTheReasonPhrase) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {501, "oops", "服务器返回错误（get-my-cert）：HTTP 501 Not Implemented：oops"},
      {525, "oops", "服务器返回错误（get-my-cert）：HTTP 525 <unknown status code>：oops"},
      {404, "oops", "服务器返回错误（get-my-cert）：HTTP 404 Not Found：oops"},
      {500, "oops", "服务器返回错误（get-my-cert）：HTTP 500 Internal Server Error：oops"},
      {401, "oops", "服务器返回错误（get-my-cert）：HTTP 401 Unauthorized：oops"},
      {300, "oops", "服务器返回错误（get-my-cert）：HTTP 300 Multiple Choices：oops"},
      {599, "oops", "服务器返回错误（get-my-cert）：HTTP 599 <unknown status code>：oops"},
      // No body, nothing to quote: the text ends with the status.
      {307, "", "服务器返回错误（get-my-cert）：HTTP 307 Temporary Redirect"},
      {404, "", "服务器返回错误（get-my-cert）：HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Api api;
    api.peer.push(Reply::text(c.status, c.body));
    log::ScopedCapture capture;
    auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
    EXPECT_FALSE(reply);
    if (reply) continue;
    EXPECT_EQ(reply.error().text(), c.text);
    EXPECT_EQ(api.peer.request_count(), 1u);
    EXPECT_TRUE(api.clock.sleeps().empty());
    EXPECT_EQ(capture.count(log::Level::Warn), 0u);
  }
}

// Sweeps statuses 100 to 599 and checks three functions agree on exactly the eight listed
// statuses: only those have a text and are retried, and check_gateway_status returns a value only
// for the others.
TEST(Api, GatewayTableIsExactlyTheListedStatuses) {
  const std::map<std::uint16_t, std::string> expected = {
      {502, "服务器暂时不可用"}, {503, "服务器暂时不可用"},
      {504, "服务器暂时不可用"}, {520, "服务器线路异常"},
      {521, "源站拒绝连接"},     {522, "服务器线路暂时不可达（回源连接超时）"},
      {523, "源站不可达"},       {524, "服务器响应超时（回源响应超时）"},
  };
  for (std::uint16_t status = 100; status < 600; ++status) {
    const auto text = gateway_status_text(status);
    const auto row = expected.find(status);
    EXPECT_EQ(text.has_value(), row != expected.end()) << status;
    if (text && row != expected.end()) {
      EXPECT_EQ(*text, row->second);
    }
    const ApiError error(HttpStatusFailure{"", status});
    EXPECT_EQ(should_retry_api_error(error), row != expected.end()) << status;
    EXPECT_EQ(check_gateway_status("a", status, "").has_value(), row == expected.end()) << status;
  }
}

// The warning quotes at most 300 characters of body, counted as characters: 1000 three-byte
// characters are cut to 300, i.e. 900 bytes, and the error text itself quotes none.
TEST(Api, GatewayLogKeepsTheFirst300Characters) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "汉";
  log::ScopedCapture capture;
  auto error = http_status_error("get-my-cert", 502, body);
  EXPECT_EQ(error.text(), "服务器暂时不可用，请稍后重试（get-my-cert）");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "汉";
  EXPECT_EQ(records[0].message,
            "get-my-cert 请求失败: HTTP 502（服务器暂时不可用）, body: " + first300);
}

// A refused connection is retried like a gateway status: waits of 1 s and 2 s, two retry warnings,
// then one final warning naming the URL.
TEST(Api, RefusedConnectionIsTriedThreeTimes) {
  Api api;
  api.context.base_url = fmt::format("http://127.0.0.1:{}/v1", test::refused_port());
  log::ScopedCapture capture;
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "无法连接服务器，请检查网络连接或服务器状态后重试");
  EXPECT_EQ(api.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(capture.count(log::Level::Warn, "次请求失败"), 2u);
  EXPECT_EQ(capture.count(log::Level::Warn, "get-my-cert 请求 " + api.context.base_url + " 失败: "),
            1u);
}

// The reason a request gives in a child that has used up its descriptors: the socket that
// curl opens is refused by the system, not by the peer.
std::string reason_without_descriptors(Api& api) {
  // The child lowers its soft open-file limit to 64 and duplicates stdin until dup fails, so no
  // descriptor is left for a socket; the limit and the used descriptors stay in the child.
  return test::text_of_child([&] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    auto reply = call_json_action(api.context, "get-my-cert", "{}");
    return reply ? std::string("answered") : reply.error().text();
  });
}

// The call fails without reaching the peer and names too many open files instead of a network
// fault.
TEST(Api, RunningOutOfDescriptorsSaysSoInsteadOfBlamingTheNetwork) {
  Api api;
  api.peer.push(Reply::json(200, "{}"));
  EXPECT_EQ(reason_without_descriptors(api),
            "无法连接服务器：本程序打开的文件过多，请关闭部分文件或程序后重试");
  EXPECT_EQ(api.peer.request_count(), 0u);
}

// With a 100 ms client timeout and every reply held, each of three attempts times out; timeouts
// are retried and the final text is the timeout one.
TEST(Api, TimeOutIsTriedThreeTimesAndHasItsOwnText) {
  net::ClientOptions options;
  options.timeout = 100ms;
  Api api("key", options);
  std::vector<std::shared_ptr<test::Gate>> gates;
  for (int i = 0; i < 3; ++i) {
    Reply held = Reply::text(200, "late");
    held.before_head = gates.emplace_back(std::make_shared<test::Gate>());
    api.peer.push(held);
  }
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  // Released only after the call so every attempt meets a held reply.
  for (auto& gate : gates) gate->release();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "连接服务器超时，请检查网络后重试");
  EXPECT_EQ(api.peer.request_count(), 3u);
}

// A read has one time limit for all its attempts and the waits between them: a wait that would
// pass it is not taken, and an attempt gets only what is left of it.
TEST(Api, ReadsStayWithinOneLimitForAllTheirAttempts) {
  {
    // With a 2500 ms total, the 1 s wait after the first 503 fits, but 1 s plus the next 2 s wait
    // would pass 2.5 s, so that wait is skipped and the call ends after two requests.
    Api api;
    api.context.limits.read_total = 2500ms;
    for (int i = 0; i < 3; ++i) api.peer.push(Reply::text(503, "busy"));
    auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "服务器暂时不可用，请稍后重试（get-my-cert）");
    EXPECT_EQ(api.peer.request_count(), 2u);
    EXPECT_EQ(api.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
  }
  {
    // With 300 ms total and every reply held, the first attempt uses up the limit, so neither a
    // wait nor a second attempt follows.
    Api api;
    api.context.limits.read_total = 300ms;
    auto gate = std::make_shared<test::Gate>();
    for (int i = 0; i < 3; ++i) {
      Reply held = Reply::text(200, "late");
      held.before_head = gate;
      api.peer.push(held);
    }
    const auto start = std::chrono::steady_clock::now();
    auto reply = post_json_action_with_retry(api.context, "get-user", "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    gate->release();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "连接服务器超时，请检查网络后重试");
    EXPECT_LT(took, 5s) << "the client's own limit is 30 s";
    EXPECT_EQ(api.peer.request_count(), 1u);
  }
}

// A key containing a line feed is refused while the request is built: no connection, no retry, no
// retry warning, and the text after the line feed is absent from the error.
TEST(Api, KeyWithALineBreakNeverReachesThePeer) {
  Api api("1111\n2222");
  log::ScopedCapture capture;
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("网络请求失败：")) << reply.error().text();
  EXPECT_GT(reply.error().text().size(), std::string("网络请求失败：").size());
  EXPECT_EQ(reply.error().text().find("2222"), std::string::npos);
  EXPECT_TRUE(api.clock.sleeps().empty());
  EXPECT_EQ(api.peer.request_count(), 0u);
  EXPECT_EQ(api.peer.closed_connections(), 0u);
  EXPECT_EQ(capture.count(log::Level::Warn, "次请求失败"), 0u);
}

// A dropped connection is neither refused nor timed out, so it is tried once with no wait.
TEST(Api, OtherTransportFailuresAreNotRetried) {
  Api api;
  api.peer.push(Reply::drop());
  auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("网络请求失败：")) << reply.error().text();
  EXPECT_EQ(api.peer.request_count(), 1u);
  EXPECT_TRUE(api.clock.sleeps().empty());
}

// call_json_action does not retry, even on a 503 that the retrying call would retry.
TEST(Api, CallJsonActionMakesOneAttempt) {
  Api api;
  api.peer.push(Reply::text(503, "busy"));
  auto reply = call_json_action(api.context, "get-user", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "服务器暂时不可用，请稍后重试（get-user）");
  EXPECT_EQ(api.peer.request_count(), 1u);
  EXPECT_TRUE(api.clock.sleeps().empty());
}

TEST(Api, PlainHttpReachesOnlyLoopbackHosts) {
  // What the page shows for each refusal: the rule for a plain-http host elsewhere, and an
  // address that is not one at all for what does not parse.
  const std::string plain = "网络请求失败：明文 http 只能连接本机回环地址，请使用 https：";
  const std::string invalid = "网络请求失败：服务地址无效：";
  struct Case {
    std::string url;
    std::string refusal;  // empty: tried as usual
  };
  const int port = test::refused_port();
  const Case cases[] = {
      {"http://sign.example.com/v1", plain},
      {"HTTP://Sign.Example.COM/v1", plain},
      {"http://10.0.0.1/v1", plain},
      {"http://127.0.0.1.nip.example/v1", plain},
      {"http://localhost.example.com/v1", plain},
      // A name with its final dot is looked up in DNS as it stands, not as the loopback name.
      {fmt::format("http://localhost.:{}/v1", port), plain},
      {fmt::format("http://sign.localhost.:{}/v1", port), plain},
      {fmt::format("http://sign.localhost:{}/v1", port), ""},
      {fmt::format("http://127.0.0.1:{}/v1", port), ""},
      {fmt::format("http://127.8.9.10:{}/v1", port), ""},
      {fmt::format("http://LOCALHOST:{}/v1", port), ""},
      {fmt::format("http://[::1]:{}/v1", port), ""},
      // What does not parse is not known to be loopback.
      {"http://exa mple/v1", invalid},
      // Read as the host "v1", as curl would send it.
      {"http:///v1", plain},
      {"127.0.0.1/v1", invalid},
      {fmt::format("http:127.0.0.1:{}/v1", port), invalid},
      {fmt::format(" http://127.0.0.1:{}/v1", port), invalid},
      {"", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Api api;
    api.context.base_url = c.url;
    auto reply = post_json_action_with_retry(api.context, "get-my-cert", "{}");
    EXPECT_FALSE(reply);
    if (reply) continue;
    const std::string text = reply.error().text();
    if (c.refusal.empty()) {
      EXPECT_FALSE(text.starts_with(plain) || text.starts_with(invalid)) << text;
    } else {
      // The refusal ends with the URL exactly as given, including its case or leading blank.
      EXPECT_EQ(text, c.refusal + c.url);
    }
    // A refusal is not worth another attempt; a loopback host was tried as usual.
    EXPECT_EQ(api.clock.sleeps().empty(), !c.refusal.empty());
  }
}

TEST(Api, LoopbackServiceIsNeverReachedThroughAProxy) {
  HttpPeer proxy;
  // What a proxy would make of it: a plain success.
  proxy.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  HttpPeer service(0, "127.0.0.2");
  service.push(Reply::json(200, R"({"from":"service"})"));
  Api api;
  api.context.base_url = service.url("/v1");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto reply = call_json_action(api.context, "verify-sign-pwd", "{}");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"from":"service"})");
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(proxy.closed_connections(), 0u);
}

// Error texts quote at most 4096 bytes of body, then an ellipsis and the full byte count, cutting
// back to a character boundary: 40,000 three-byte characters make 120,000 bytes, and since 4096 is
// not a multiple of 3 the quote stops at 4095 bytes, 1365 characters.
TEST(Api, ErrorTextsQuoteOnlyTheStartOfALargeBody) {
  Api api;
  // 3 bytes a character: the cut at 4096 bytes must not split one.
  std::string big;
  for (int i = 0; i < 40'000; ++i) big += "错";
  struct Case {
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), std::string(4096, 'x') + "…（共 4097 字节）"},
      {big, big.substr(0, 4095) + "…（共 120000 字节）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    api.peer.push(Reply::text(404, c.body));
    auto reply = call_json_action(api.context, "get-user", "{}");
    EXPECT_FALSE(reply);
    if (reply) continue;
    EXPECT_EQ(reply.error().text(), "服务器返回错误（get-user）：HTTP 404 Not Found：" + c.quoted);
  }
}

}  // namespace
}  // namespace tarvok
