/*
 * Checks build_timestamp_request and parse_timestamp_reply. The builder DER-encodes a TimeStampReq
 * from a SHA-256 digest, using eight random bytes from the runtime as the nonce. The parser
 * extracts the token from a TimeStampResp or returns an error prefixed with the server name.
 * Expected bytes are built by hand, and the request is also read back with OpenSSL's own parser.
 */
#include "timestamp/request.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ts.h>

#include "base/encoding.hpp"
#include "fake_runtime.hpp"
#include "formats/der.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

using encoding::from_hex;
using encoding::hex;

std::array<std::uint8_t, 32> digest_of_0x11() {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x11);
  return d;
}

// SHA-256 AlgorithmIdentifier with NULL, then the 32 digest bytes 0x11.
const std::string kImprint = "3031300d060960864801650304020105000420" + std::string(64, '1');

// Each case scripts the eight random bytes and expects their INTEGER encoding. Leading zero bytes
// are dropped, and a 00 is kept in front when the top bit is set, so 8000000000000000 takes nine
// content bytes.
TEST(BuildTimestampRequest, ByteExactForNonceEdgeCases) {
  struct Case {
    const char* random;
    const char* nonce_tlv;
  };
  const Case cases[] = {
      {"00007f0102030405", "02067f0102030405"},        // leading zeros dropped
      {"009a010203040506", "0208009a010203040506"},    // zero dropped, then one put back
      {"0000000000000000", "020100"},                  // all zero: one zero byte left
      {"0000000000000001", "020101"},                  // shortest: 62 bytes in all
      {"8000000000000000", "0209008000000000000000"},  // longest: 70 bytes in all
      {"7fffffffffffffff", "02087fffffffffffffff"},
      {"00000000000000ff", "020200ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    test::FakeRuntime fake;
    fake.script_random(*from_hex(c.random));
    auto req = build_timestamp_request(digest_of_0x11(), fake.runtime());
    EXPECT_TRUE(req) << req.error().text();
    if (!req) continue;
    // The body is version 1, the imprint, the nonce and certReq TRUE. The imprint is 51 bytes, so
    // a three-byte nonce TLV gives 3+51+3+3=60 body bytes plus a two-byte header, 62 in all; the
    // eleven-byte nonce gives 70.
    std::string body = "020101" + kImprint + c.nonce_tlv + "0101ff";
    // A short-form length is enough because the body never reaches 128 bytes.
    std::string expected = hex(Bytes{0x30, static_cast<std::uint8_t>(body.size() / 2)}) + body;
    EXPECT_EQ(hex(*req), expected);
    EXPECT_GE(req->size(), 62u);
    EXPECT_LE(req->size(), 70u);
  }
}

// OpenSSL must consume every byte, and the nonce must read back without its leading zero byte.
TEST(BuildTimestampRequest, AnIndependentParserReadsIt) {
  test::FakeRuntime fake;
  fake.script_random(*from_hex("009a010203040506"));
  auto req = build_timestamp_request(digest_of_0x11(), fake.runtime());
  ASSERT_TRUE(req);
  const unsigned char* p = req->data();
  TS_REQ* parsed = d2i_TS_REQ(nullptr, &p, static_cast<long>(req->size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(p, req->data() + req->size());
  EXPECT_EQ(TS_REQ_get_version(parsed), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(parsed), 1);
  EXPECT_EQ(TS_REQ_get_policy_id(parsed), nullptr);
  EXPECT_EQ(TS_REQ_get_exts(parsed), nullptr);
  BIGNUM* nonce = ASN1_INTEGER_to_BN(TS_REQ_get_nonce(parsed), nullptr);
  char* nonce_hex = BN_bn2hex(nonce);
  EXPECT_STREQ(nonce_hex, "9A010203040506");
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(parsed));
  EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_sha256);
  ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(parsed));
  EXPECT_EQ(ASN1_STRING_length(digest), 32);
  OPENSSL_free(nonce_hex);
  BN_free(nonce);
  TS_REQ_free(parsed);
}

// A failing random source is reported with the nonce context placed before its text.
TEST(BuildTimestampRequest, RandomSourceFailure) {
  test::FakeRuntime fake;
  fake.fail_next_random("getrandom: No entropy");
  auto req = build_timestamp_request(digest_of_0x11(), fake.runtime());
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().text(), "生成时间戳 nonce 失败: getrandom: No entropy");
}

// A SEQUENCE around the given elements (hex).
std::string seq(std::string tag, std::initializer_list<std::string> parts) {
  std::string content;
  for (const auto& p : parts) content += p;
  // Hex strings hold two characters per byte, hence the halving before the length is encoded.
  return tag + hex(der::encode_der_length(content.size() / 2)) + content;
}

// Status values 0 and 1 yield the token, while 2 and 3 give a rejection carrying the value. A
// missing or empty status integer is reported as 255. Status text, extra elements and bytes after
// the response are ignored, and the token comes back as sent, including its non-minimal long-form
// length.
TEST(ParseTimestampReply, StatusAndStructure) {
  const std::string token = "3081080201070403010203";  // long-form length kept as sent
  struct Case {
    const char* name;
    std::string body_hex;
    std::string result;  // the token's hex, or the error text
  };
  const Case cases[] = {
      {"granted", seq("30", {"3003020100", token}), token},
      {"granted with mods, trailing bytes ignored", seq("30", {"3003020101", token}) + "ffff",
       token},
      {"status text and extra elements ignored", seq("30", {"3008020100300306014f", token, "0500"}),
       token},
      {"rejection", seq("30", {"3003020102", token}),
       "A 的响应不可用: 时间戳服务器拒绝（PKIStatus=2）"},
      {"waiting", seq("30", {"3003020103", token}),
       "A 的响应不可用: 时间戳服务器拒绝（PKIStatus=3）"},
      {"status info without children", seq("30", {"3000", token}),
       "A 的响应不可用: 时间戳服务器拒绝（PKIStatus=255）"},
      {"empty status", seq("30", {"30020200", token}),
       "A 的响应不可用: 时间戳服务器拒绝（PKIStatus=255）"},
      {"not a sequence", seq("31", {"3003020100", token}),
       "A 的响应不可用: TimeStampResp 不是 SEQUENCE（tag=0x31）"},
      {"no status info", "3000", "A 的响应不可用: TimeStampResp 缺少 PKIStatusInfo"},
      {"no token", seq("30", {"3003020100"}),
       "A 的响应不可用: TimeStampResp 里没有 TimeStampToken"},
      {"garbage", "3c68746d6c3e",
       "A 的响应不可用: 解析 TimeStampResp: DER 长度 104 超出可用数据 6"},
      {"empty body", "", "A 的响应不可用: 解析 TimeStampResp: DER 数据过短"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_timestamp_reply("A", *from_hex(c.body_hex));
    EXPECT_EQ(got ? hex(*got) : got.error().text(), c.result);
  }
}

TEST(ParseTimestampReply, DeepNestingIsRefusedNotRecursedInto) {
  // 100,000 nested SEQUENCEs in the token position.
  const std::size_t depth = 100'000;
  Bytes inner;
  std::vector<std::size_t> lengths(depth);
  std::size_t content = 0;
  // Each level's length counts all headers inside it. A header takes two bytes, plus one, two or
  // three more once its content reaches 128, 256 or 65536 bytes. The innermost header has length
  // 0.
  for (std::size_t i = 0; i < depth; ++i) {
    lengths[i] = content;
    content += 2 + (content < 128 ? 0 : content < 256 ? 1 : content < 65536 ? 2 : 3);
  }
  // Headers are emitted from the outermost, with the largest length, down to the innermost.
  for (std::size_t i = depth; i-- > 0;) {
    Bytes len = der::encode_der_length(lengths[i]);
    inner.push_back(0x30);
    inner.insert(inner.end(), len.begin(), len.end());
  }
  Bytes body = der::encode_der_sequence({*from_hex("3003020100"), inner});
  auto got = parse_timestamp_reply("A", body);
  ASSERT_FALSE(got);
  // Parsing must return an error rather than exhaust the stack; the first two chain entries name
  // the server's reply and the parse step.
  EXPECT_EQ(got.error().chain().front(), "A 的响应不可用");
  EXPECT_EQ(got.error().chain()[1], "解析 TimeStampResp");
}

}  // namespace
}  // namespace tarvok::timestamp
