/*
 * Tests request_timestamp against a local fake timestamp authority. A good reply yields a token
 * whose message imprint is the SHA-256 of the text the request was made for. Each failure yields
 * an error whose text, or outermost chain entry, names the address or the stage that failed. The
 * cases cover HTTP status errors, refusals, missing tokens, unparsable replies, dropped and
 * unreachable peers, reply size limits and nonce checks.
 */
#include "timestamp/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "fake_tsa.hpp"
#include "formats/der.hpp"
#include "test_support.hpp"
#include "timestamp/request.hpp"

namespace tarvok::timestamp {
namespace {

// Gives the SHA-256 of the text as a byte vector, to compare with the imprint taken from a token.
Bytes digest_of(std::string_view message) {
  auto d = crypto::sha256_digest(as_bytes(message));
  return Bytes(d.begin(), d.end());
}

TEST(RequestTimestamp, PostsTheQueryAndReturnsTheAuthoritysToken) {
  FakeTsa tsa;
  net::HttpClient client;
  Bytes request = request_for("signature value");
  auto token = request_timestamp(client, tsa.url(), request);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(test::token_imprint(*token), digest_of("signature value"));

  auto seen = tsa.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string(as_chars(request)));
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  auto content_type = std::find(names.begin(), names.end(), "Content-Type");
  auto accept = std::find(names.begin(), names.end(), "Accept");
  ASSERT_NE(content_type, names.end());
  ASSERT_NE(accept, names.end());
  // The order of the headers is checked as well as their presence: Content-Type must be sent
  // before Accept.
  EXPECT_LT(content_type, accept);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/timestamp-query");
  EXPECT_EQ(seen[0].header("Accept"), "application/timestamp-reply");
}

TEST(RequestTimestamp, FailuresOfTheAuthority) {
  struct Case {
    const char* name;
    TsaBehaviour behaviour;
    std::string expected;  // "{}" stands for the address; a trailing "…" means a prefix
  };
  // Status 1 still counts as success; its empty expected text selects the success branch below.
  const Case cases[] = {
      {"granted with modifications", TsaBehaviour::token(1), ""},
      {"server error", TsaBehaviour::http_error(500), "{} 返回 HTTP 500 Internal Server Error"},
      {"not found", TsaBehaviour::http_error(404), "{} 返回 HTTP 404 Not Found"},
      {"odd status", TsaBehaviour::http_error(599), "{} 返回 HTTP 599 <unknown status code>"},
      {"refusal", TsaBehaviour::refuse(2), "{} 的响应不可用: 时间戳服务器拒绝（PKIStatus=2）"},
      {"no token", TsaBehaviour::no_token(),
       "{} 的响应不可用: TimeStampResp 里没有 TimeStampToken"},
      {"garbage", TsaBehaviour::garbage(), "{} 的响应不可用: 解析 TimeStampResp: …"},
      {"dropped connection", TsaBehaviour::drop(), "请求 {}: …"},
  };
  net::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTsa tsa(c.behaviour);
    auto token = request_timestamp(client, tsa.url(), request_for("x"));
    if (c.expected.empty()) {
      EXPECT_TRUE(token) << c.name << ": " << token.error().text();
      if (!token) continue;
      EXPECT_EQ(test::token_imprint(*token), digest_of("x"));
      continue;
    }
    EXPECT_FALSE(token);
    if (token) continue;
    std::string expected = c.expected;
    // The placeholder is replaced with this case's own fake URL, because each case builds a new
    // fake.
    expected.replace(expected.find("{}"), 2, tsa.url());
    const std::string ellipsis = "…";
    // Messages that end in text from the parser or the network layer are matched only by prefix,
    // because request_timestamp does not fix that tail.
    if (expected.ends_with(ellipsis)) {
      expected.resize(expected.size() - ellipsis.size());
      EXPECT_TRUE(token.error().text().starts_with(expected))
          << c.name << ": " << token.error().text();
    } else {
      EXPECT_EQ(token.error().text(), expected);
    }
  }
}

TEST(RequestTimestamp, UnreachableAuthority) {
  net::HttpClient client;
  FakeTsa gone;
  std::string address = gone.url();
  // The URL is taken before the peer is stopped, so the request goes to an address that no longer
  // answers, and the outer error entry must name it.
  gone.peer().stop();
  auto token = request_timestamp(client, address, request_for("x"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().chain().front(), "请求 " + address);
}

TEST(RequestTimestamp, BodyThatBreaksOffOrIsTooLarge) {
  FakeTsa tsa;
  // A body one byte over kMaxReplyBytes must be refused while it is being read, before any
  // parsing.
  tsa.peer().push(test::Reply::text(200, std::string(kMaxReplyBytes + 1, '0')));
  net::HttpClient client;
  auto token = request_timestamp(client, tsa.url(), request_for("x"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            fmt::format("读取时间戳响应: 时间戳响应超过 {} 字节", kMaxReplyBytes));

  // Exactly the limit is still read (and then refused as no DER).
  tsa.peer().push(test::Reply::text(200, std::string(kMaxReplyBytes, '0')));
  auto at_limit = request_timestamp(client, tsa.url(), request_for("x"));
  ASSERT_FALSE(at_limit);
  // At exactly the limit the body is read in full, so the failure moves to the parsing stage, and
  // the outer entry names the address rather than the read.
  EXPECT_EQ(at_limit.error().chain().front(), tsa.url() + " 的响应不可用");

  test::Reply cut = test::Reply::text(200, std::string(4096, '0'));
  // The peer breaks the body off, and the error is reported from the read stage.
  cut.mode = test::Reply::Mode::ShortBody;
  tsa.peer().push(cut);
  auto broken = request_timestamp(client, tsa.url(), request_for("x"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain().front(), "读取时间戳响应");
}

TEST(RequestTimestamp, ReplyMustEchoTheRequestsNonce) {
  const Bytes asked = request_for("x");
  // Two requests for the same text differ only in their nonce, so the imprint matches in every
  // case and only the nonce check decides.
  const Bytes other = request_for("x");  // same imprint, another nonce
  der::DerNode bare = *der::parse_der(asked);
  // Removing the third child of the request's top-level sequence gives the same request without
  // its nonce, so the reply built for it carries none.
  bare.children.erase(bare.children.begin() + 2);  // no nonce
  struct Case {
    const char* name;
    Bytes answered;  // the request the authority's reply was made for
    std::string error;
  };
  const Case cases[] = {
      {"answer to this request", asked, ""},
      {"answer to another request", other, "TSTInfo 的 nonce 与请求不一致"},
      {"answer without a nonce", der::encode_der_node(bare), "TSTInfo 缺少请求的 nonce"},
  };
  net::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTsa tsa;
    test::Reply reply =
        test::Reply::text(200, std::string(as_chars(test::make_timestamp_reply(c.answered))));
    // The reply is pushed to the fake directly and answers whichever request was passed to
    // make_timestamp_reply, not the one actually sent.
    reply.headers = {{"Content-Type", "application/timestamp-reply"}};
    tsa.peer().push(reply);
    auto token = request_timestamp(client, tsa.url(), asked);
    if (c.error.empty()) {
      EXPECT_TRUE(token) << token.error().text();
    } else {
      EXPECT_FALSE(token);
      if (token) continue;
      EXPECT_EQ(token.error().text(), tsa.url() + " 的响应不可用: " + c.error);
    }
  }
}

}  // namespace
}  // namespace tarvok::timestamp
