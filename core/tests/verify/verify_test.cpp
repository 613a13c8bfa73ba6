/*
 * Runs verify_signed_file over signatures that the test signer and token maker build in memory.
 * The Signed fixture parses one sound SHA-256 PE signature into a DerNode tree and adds an RFC
 * 3161 token over its signature value. It also holds the expected file digests, the required token
 * count and the optional round set that one call passes. Each case edits the tree or those fields
 * and then calls run(). The fixed index paths assume the CMS field order of ContentInfo,
 * SignedData, SignerInfo and TSTInfo. The error tables pin exact failure texts, and the helper
 * tests check OID mapping and RSA verification directly.
 */
#include "authenticode/verify.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authenticode/pkcs7.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "pki/authenticode_signer.hpp"
#include "pki/timestamp_token.hpp"

namespace tarvok {
namespace {

using der::DerNode;
using der::IndexPath;
using test::SignerOptions;
using test::TestPki;

// Path from the ContentInfo root: child 1 is the [0] wrapper, 0 the SignedData, 4 its signerInfos
// SET, 0 the first SignerInfo. In SignedData, 3 is certificates and 2 encapContentInfo. Under
// encapContentInfo, 1 is the [0] wrapper and 0 the SpcIndirectDataContent.
const IndexPath kSigner = {1, 0, 4, 0};
const IndexPath kCerts = {1, 0, 3};
const IndexPath kEncap = {1, 0, 2};
const IndexPath kIndirect = {1, 0, 2, 1, 0};
// Child 1 of the SpcIndirectDataContent is its DigestInfo, whose children are the algorithm and
// the digest.
const IndexPath kDigestInfo = {1, 0, 2, 1, 0, 1};

// Every test signature claims this digest: digest_size(alg) bytes, all set to fill. For SHA-256
// that is 32 bytes of 0x11, printed as 64 '1' characters in mismatch messages. Passing another
// fill, such as 0x22, gives a digest of the right length that the signature does not match.
Bytes file_digest(DigestAlgorithm alg, std::uint8_t fill = 0x11) {
  return Bytes(digest_size(alg), fill);
}

// options is taken by value, so setting digest never changes the caller's copy. The signed content
// is the format's SpcIndirectDataContent carrying file_digest(alg).
Bytes make_signature(DigestAlgorithm alg, SignerOptions options = {},
                     SignFormat format = SignFormat::Pe) {
  options.digest = alg;
  return test::make_authenticode_signature(test::spc_indirect_data(format, alg, file_digest(alg)),
                                           options);
}

// On a parse failure the test is marked failed but goes on with an empty node, so later steps
// report the problem themselves.
DerNode parse(const Bytes& bytes) {
  auto root = der::parse_der(bytes);
  EXPECT_TRUE(root);
  return root ? *root : DerNode();
}

// Throws rather than returning null, so a path in an edit that runs past the tree stops the test
// with a message instead of dereferencing null.
DerNode& at(DerNode& root, const IndexPath& path) {
  DerNode* node = der::der_node_at_path(root, path);
  if (node == nullptr) throw std::logic_error("test path runs past the tree");
  return *node;
}

// The Result is dereferenced without a check; callers pass a signer path whose SignerInfo still
// holds its signature.
Bytes signature_value_at(DerNode& root, const IndexPath& signer) {
  return *signer_signature_value(at(root, signer).children);
}

// An ASSERT inside a void helper returns only from the helper. The calling test records the
// failure and keeps running.
void add_token(DerNode& root, const IndexPath& signer, const Bytes& token) {
  ASSERT_TRUE(add_unauthenticated_attribute(at(root, signer), kOidTimestampToken, token));
}

// The token's messageImprint is the digest, under alg, of the signer's signature value as it
// stands at this moment. It has to be made after the signature exists and before anything changes
// that signature.
Bytes token_for(DerNode& root, const IndexPath& signer,
                DigestAlgorithm alg = DigestAlgorithm::Sha256) {
  test::TokenOptions options;
  options.imprint_algorithm = alg;
  return test::make_timestamp_token(signature_value_at(root, signer), options);
}

// One verification call: a sound SHA-256 PE signature with one token, as the embed step would
// pass it. Cases edit it before the call.
struct Signed {
  // The parsed signature, starting at the ContentInfo. Edits change it in place before run().
  DerNode root;
  SignFormat format = SignFormat::Pe;
  // The file digests this call expects, one entry per algorithm. Each checked signer's indirect
  // digest is compared with the entry for its algorithm, and an entry that no signer answers is an
  // error.
  DigestList expected;
  // How many tokens must verify in this round. Asking for more than the tree holds valid tokens
  // makes the call fail.
  std::uint64_t timestamps = 1;
  // Left empty, every signer is checked. Given a set of signature values, only signers whose value
  // is in the set are checked, counted and numbered, as the append-mode test shows.
  std::optional<std::set<Bytes>> round;

  Signed() : Signed(make_signature(DigestAlgorithm::Sha256)) {}
  // expected holds just alg's digest, and one token is added to the first signer, so the untouched
  // setup verifies with timestamps equal to 1.
  explicit Signed(const Bytes& signature, DigestAlgorithm alg = DigestAlgorithm::Sha256)
      : root(parse(signature)) {
    expected = {{alg, file_digest(alg)}};
    add_token(root, kSigner, token_for(root, kSigner));
  }

  DerNode& signer() { return at(root, kSigner); }
  // Path to the token added by the constructor: the signer's unsignedAttrs (child 6), its first
  // attribute, that attribute's values SET, and the first value in it.
  DerNode& token() { return at(root, {1, 0, 4, 0, 6, 0, 1, 0}); }
  // run() is const and works on the stored tree, so calling it twice gives the same result. Some
  // tests call it once for the check and again for the failure message.
  Result<VerifyReport> run() const {
    return verify_signed_file(root, format, expected, timestamps, round);
  }
};

// The SHA-1 signature sits nested in the outer signer's unsignedAttrs, each with its own token.
// expected lists SHA-1 first, yet the report lists sha256 then sha1, outer signer first. Both
// tokens count, giving 2. The JSON check fixes the key order as well.
TEST(VerifySignedFile, ReplaceModeWithNestedSha1) {
  Signed s;
  DerNode nested = parse(make_signature(DigestAlgorithm::Sha1));
  add_token(nested, kSigner, token_for(nested, kSigner, DigestAlgorithm::Sha1));
  ASSERT_TRUE(
      add_unauthenticated_attribute(s.signer(), kOidNestedSignature, der::encode_der_node(nested)));
  s.expected = {{DigestAlgorithm::Sha1, file_digest(DigestAlgorithm::Sha1)},
                {DigestAlgorithm::Sha256, file_digest(DigestAlgorithm::Sha256)}};
  s.timestamps = 2;
  auto report = s.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (VerifyReport{2, {"sha256", "sha1"}, 2}));
  EXPECT_EQ(nlohmann::ordered_json(*report).dump(),
            R"({"signatures":2,"digest_algos":["sha256","sha1"],"timestamps":2})");
}

// Each digest and signature-algorithm pair is tried in all three formats. The last row pairs
// SHA-512 with a signature algorithm OID other than the SHA-512 row's, and it must verify too.
TEST(VerifySignedFile, EveryDigestAlgorithmAndSignatureAlgorithmPair) {
  struct Case {
    DigestAlgorithm alg;
    std::string sig_alg;
  };
  for (const Case& c : std::vector<Case>{{DigestAlgorithm::Sha1, "1.2.840.113549.1.1.5"},
                                         {DigestAlgorithm::Sha256, "1.2.840.113549.1.1.11"},
                                         {DigestAlgorithm::Sha384, "1.2.840.113549.1.1.12"},
                                         {DigestAlgorithm::Sha512, "1.2.840.113549.1.1.13"},
                                         {DigestAlgorithm::Sha512, "1.2.840.113549.1.1.1"}}) {
    SignerOptions options;
    options.signature_algorithm = c.sig_alg;
    for (SignFormat format : {SignFormat::Pe, SignFormat::Cab, SignFormat::Msi}) {
      // Passing c.alg makes expected and the token follow the signature's own digest algorithm,
      // not the default SHA-256.
      Signed s(make_signature(c.alg, options, format), c.alg);
      s.format = format;
      auto report = s.run();
      ASSERT_TRUE(report) << c.sig_alg << ": " << report.error().text();
      EXPECT_EQ(report->digest_algos, std::vector<std::string>{std::string(algorithm_name(c.alg))});
    }
  }
}

TEST(VerifySignedFile, AppendModeSkipsForeignSignersWithoutNumbering) {
  // The file's old signature is primary; this round's signature sits nested in it.
  Signed s(make_signature(DigestAlgorithm::Sha1), DigestAlgorithm::Sha1);
  DerNode round = parse(make_signature(DigestAlgorithm::Sha256));
  add_token(round, kSigner, token_for(round, kSigner));
  ASSERT_TRUE(
      add_unauthenticated_attribute(s.signer(), kOidNestedSignature, der::encode_der_node(round)));
  // The round's signer is identified only by its signature value; nothing else about it is
  // matched.
  s.round = std::set<Bytes>{signature_value_at(round, kSigner)};
  s.expected = {{DigestAlgorithm::Sha256, file_digest(DigestAlgorithm::Sha256)}};
  auto report = s.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (VerifyReport{1, {"sha256"}, 1}));

  // The round's signer is number 1 in messages even though it is listed second.
  s.expected = {{DigestAlgorithm::Sha256, file_digest(DigestAlgorithm::Sha256, 0x22)}};
  // rfind(prefix, 0) == 0 is a starts-with test, because the message goes on to print both hex
  // digests.
  EXPECT_EQ(s.run().error().text().rfind("第 1 个签名（sha256）：文件摘要不匹配", 0), 0u)
      << s.run().error().text();

  // An empty set matches no signer at all, so the call fails even though the signature tree is
  // sound.
  s.round = std::set<Bytes>{};
  EXPECT_EQ(s.run().error().text(), "没有找到本轮新增的签名");
}

TEST(VerifySignedFile, CatalogSkipsTheIndirectDigest) {
  // A catalog's content is no SpcIndirectDataContent; any SEQUENCE content is signed as is.
  Bytes ctl = der::encode_der_sequence(
      {der::encode_der_sequence({der::encode_der_oid("1.3.6.1.4.1.311.12.1.1")}),
       der::encode_der_octet_string(Bytes(16, 7))});
  // The default signer options use SHA-256, which is why the report names sha256 although no file
  // digest is compared. expected is emptied because a catalog carries no indirect digest.
  Signed s(test::make_authenticode_signature(ctl));
  s.format = SignFormat::Cat;
  s.expected = {};
  auto report = s.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (VerifyReport{1, {"sha256"}, 1}));
}

TEST(VerifySignedFile, CertificateChoice) {
  const TestPki& pki = TestPki::shared();
  // By key id with only the signer's certificate: the one certificate is used.
  SignerOptions by_key;
  by_key.sid_by_key_id = true;
  by_key.certificates = {&pki.code_signing()};
  EXPECT_TRUE(Signed(make_signature(DigestAlgorithm::Sha256, by_key)).run());

  // The same certificate in the outer and a nested SignedData counts once.
  Signed twice(make_signature(DigestAlgorithm::Sha256, by_key));
  DerNode nested = parse(make_signature(DigestAlgorithm::Sha1, by_key));
  ASSERT_TRUE(add_unauthenticated_attribute(twice.signer(), kOidNestedSignature,
                                            der::encode_der_node(nested)));
  // The nested SHA-1 signer needs its own expected entry. signatures == 2 shows both signers
  // verified, although each one carries the same single certificate.
  twice.expected.push_back({DigestAlgorithm::Sha1, file_digest(DigestAlgorithm::Sha1)});
  auto report = twice.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->signatures, 2u);

  // A certificate without the explicit version field is read at the shifted positions (two
  // certificates, so issuer and serial must match).
  Signed v1;
  // This is the first certificate's tbsCertificate. Erasing its first child removes the [0]
  // version, so every later field sits one position earlier than usual.
  DerNode& tbs = at(v1.root, {1, 0, 3, 0, 0});
  tbs.children.erase(tbs.children.begin());
  EXPECT_TRUE(v1.run()) << v1.run().error().text();

  // A non-RSA certificate is logged and left out.
  SignerOptions with_ec;
  with_ec.certificates = {&pki.ec(), &pki.code_signing()};
  // The capture collects log lines while it is alive, so the warning about the skipped certificate
  // can be checked after run().
  log::ScopedCapture cap;
  EXPECT_TRUE(Signed(make_signature(DigestAlgorithm::Sha256, with_ec)).run());
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "跳过无法解析的签名证书: 暂不支持的证书公钥算法: 1.2.840.10045.2.1"));
}

TEST(VerifySignedFile, TwoTokenValuesCountTwoAndBothAreChecked) {
  Signed s;
  // This is the values SET of the signer's first unsigned attribute. Pushing a second value gives
  // two tokens inside one attribute, and both count. The extra token uses a SHA-1 imprint over the
  // same signature value, so it verifies.
  DerNode& values = at(s.root, {1, 0, 4, 0, 6, 0, 1});
  values.children.push_back(parse(token_for(s.root, kSigner, DigestAlgorithm::Sha1)));
  s.timestamps = 2;
  auto report = s.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->timestamps, 2u);

  // A third value over other bytes fails the whole call, so each value is checked, not just the
  // first one. The message still numbers the signer 1.
  values.children.push_back(parse(test::make_timestamp_token(to_bytes("other bytes"))));
  EXPECT_EQ(
      s.run().error().text(),
      "第 1 个签名（sha256）的时间戳: RFC3161 时间戳 token: 时间戳 messageImprint 与签名值不匹配");
}

// ---- every failure text, as tables of edits on the sound setup ----

struct ErrorCase {
  // Shown through SCOPED_TRACE so a failing row can be identified.
  std::string name;
  // Applied to a fresh, sound Signed before run().
  std::function<void(Signed&)> edit;
  // The full error text, compared exactly.
  std::string error;
};

// An edit that replaces the signature by one made with other signer options.
std::function<void(Signed&)> resign(std::function<void(SignerOptions&)> set,
                                    DigestAlgorithm alg = DigestAlgorithm::Sha256) {
  // Captures by value, because the lambda outlives resign's parameters. Assigning a new Signed
  // resets format, expected, timestamps and round to the constructor's values, so resign is used
  // only in the PE table.
  return [=](Signed& s) {
    SignerOptions o;
    set(o);
    s = Signed(make_signature(alg, o), alg);
  };
}

void run_cases(const std::vector<ErrorCase>& cases, SignFormat format = SignFormat::Pe) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s;
    // For catalogs the format is set and expected is cleared before the edit. The unedited setup
    // then verifies as a catalog, and each edit alone causes the failure.
    if (format == SignFormat::Cat) {
      s.format = format;
      s.expected = {};
    }
    c.edit(s);
    auto r = s.run();
    EXPECT_FALSE(r);
    // On an unexpected success the EXPECT_FALSE has already recorded the failure. Calling error()
    // on a success is skipped.
    if (r) continue;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

DerNode oid_node(std::string_view oid) {
  return DerNode::primitive(der::kTagOid, der::encode_oid_arcs(oid));
}
DerNode seq(std::vector<DerNode> children = {}) {
  return DerNode::constructed(der::kTagSequence, std::move(children));
}
// DER NULL has tag 0x05. That is the tag reported in the "不是 OID（tag=0x05）" messages wherever a
// null_node stands in place of an OID.
DerNode null_node() {
  return DerNode::primitive(der::kTagNull, {});
}

TEST(VerifySignedFileErrors, SignersCertificatesAndDigests) {
  const TestPki& pki = TestPki::shared();
  // This prefix appears only on errors raised once the signer's digest algorithm is known. Earlier
  // errors carry the bare signer number or no prefix at all.
  const std::string n1 = "第 1 个签名（sha256）: ";
  run_cases({
      {"no signerInfos",
       [](Signed& s) {
         auto& sd = at(s.root, {1, 0}).children;
         sd = {sd[0], sd[2], sd[3]};  // neither digestAlgorithms nor signerInfos is left
       },
       "遍历签名者: SignedData 里找不到 signerInfos"},
      {"empty signerInfos",
       [](Signed& s) {
         // signerInfos is still present but empty, which gives a different message from removing
         // it.
         at(s.root, {1, 0, 4}).children.clear();
       },
       "PKCS#7 里没有签名者"},
      {"no certificates", [](Signed& s) { at(s.root, kCerts).children.clear(); },
       "签名里没有附带证书"},
      {"no signature value",
       [](Signed& s) { s.signer().children.erase(s.signer().children.begin() + 5); },
       "SignerInfo 里找不到 signature"},
      {"no digestAlgorithm",
       [](Signed& s) {
         // Only an INTEGER and the signature remain, so nothing stands at the digestAlgorithm
         // position (2).
         s.signer().children = {DerNode::primitive(0x02, {1}), s.signer().children[5]};
       },
       "第 1 个签名: SignerInfo 缺少 digestAlgorithm"},
      {"digestAlgorithm without OID", [](Signed& s) { s.signer().children[2] = seq(); },
       "第 1 个签名: digestAlgorithm 缺少 OID"},
      {"digestAlgorithm not an OID", [](Signed& s) { s.signer().children[2] = seq({null_node()}); },
       "第 1 个签名: 不是 OID（tag=0x05）"},
      {"digestAlgorithm MD5",
       [](Signed& s) { s.signer().children[2] = seq({oid_node("1.2.840.113549.2.5")}); },
       "第 1 个签名: 不支持的摘要算法 OID: 1.2.840.113549.2.5"},
      {"no encapContentInfo",
       [](Signed& s) {
         auto& sd = at(s.root, {1, 0}).children;
         sd = {sd[3], sd[4]};  // certificates, signerInfos
       },
       n1 + "SignedData 缺少 encapContentInfo"},
      {"encapContentInfo without content",
       [](Signed& s) { at(s.root, kEncap).children.pop_back(); },
       n1 + "encapContentInfo 里没有 SpcIndirectDataContent"},
      {"content not a SEQUENCE",
       [](Signed& s) { at(s.root, kIndirect) = DerNode::primitive(0x04, {1}); },
       n1 + "encapContentInfo 内容不是 SEQUENCE"},
      {"no DigestInfo", [](Signed& s) { at(s.root, kIndirect).children.pop_back(); },
       n1 + "SpcIndirectDataContent 缺少 messageDigest"},
      {"DigestInfo without algorithm",
       [](Signed& s) { at(s.root, kDigestInfo).children[0] = seq(); },
       n1 + "DigestInfo 缺少 algorithm"},
      {"DigestInfo MD5",
       [](Signed& s) {
         at(s.root, kDigestInfo).children[0] = seq({oid_node("1.2.840.113549.2.5"), null_node()});
       },
       n1 + "不支持的摘要算法 OID: 1.2.840.113549.2.5"},
      {"DigestInfo not an OID",
       [](Signed& s) { at(s.root, kDigestInfo).children[0] = seq({null_node()}); },
       n1 + "不是 OID（tag=0x05）"},
      {"DigestInfo without digest", [](Signed& s) { at(s.root, kDigestInfo).children.pop_back(); },
       n1 + "DigestInfo 缺少 digest"},
      {"DigestInfo names SHA-1",
       [](Signed& s) {
         // SHA-1 is a supported algorithm, so the lookup succeeds and the mismatch with the
         // SignerInfo's sha256 is reported instead.
         at(s.root, kDigestInfo).children[0] =
             seq({oid_node(digest_algorithm_oid(DigestAlgorithm::Sha1)), null_node()});
       },
       "第 1 个签名：SignerInfo 摘要算法 sha256 与 SpcIndirectDataContent 的 sha1 不一致"},
      {"tampered file digest",
       [](Signed& s) {
         // The signature claims 32 bytes of 0x11, printed as 64 '1' characters. The computed
         // value, 32 bytes of 0xAB, is printed through encoding::hex.
         s.expected = {{DigestAlgorithm::Sha256, Bytes(32, 0xAB)}};
       },
       "第 1 个签名（sha256）：文件摘要不匹配（签名里是 " + std::string(64, '1') +
           "，本次算出的是 " + encoding::hex(Bytes(32, 0xAB)) + "）"},
      {"algorithm not requested",
       [](Signed& s) {
         // The signer is sha256, but only sha384 was asked for, so the signer's algorithm itself
         // is reported.
         s.expected = {{DigestAlgorithm::Sha384, Bytes(48, 0x11)}};
       },
       "第 1 个签名：服务端返回了未请求的摘要算法 sha256"},
      {"requested algorithm missing",
       [](Signed& s) {
         // The sha256 signer still matches its own entry. No signer answers the sha1 entry
         // inserted in front.
         s.expected.insert(s.expected.begin(),
                           {DigestAlgorithm::Sha1, file_digest(DigestAlgorithm::Sha1)});
       },
       "服务端没有返回 sha1 摘要对应的签名"},
      {"too few time-stamps", [](Signed& s) { s.timestamps = 2; },
       "时间戳数量不足：本轮应有 2 个，实际校验通过 1 个"},
      {"sid without issuer", [](Signed& s) { s.signer().children[1] = seq(); },
       n1 + "sid 缺少 issuer"},
      {"sid without serial", [](Signed& s) { s.signer().children[1].children.pop_back(); },
       n1 + "sid 缺少 serialNumber"},
      {"sid matches no certificate among two",
       [](Signed& s) {
         auto& serial = s.signer().children[1].children[1];
         // A one-byte serial of 0x7F matches neither of the two attached certificates, so no
         // certificate can be chosen.
         serial.set_content({0x7F});
       },
       n1 + "找不到与 SignerInfo 匹配的证书"},
      {"key id among two certificates", resign([&](SignerOptions& o) { o.sid_by_key_id = true; }),
       n1 + "找不到与 SignerInfo 匹配的证书"},
      {"no signedAttrs",
       [](Signed& s) { s.signer().children.erase(s.signer().children.begin() + 3); },
       n1 + "SignerInfo 缺少 signedAttrs"},
      {"signature first, no signatureAlgorithm before it",
       [](Signed& s) {
         auto& c = s.signer().children;
         // The signature moves to position 0 and only four children remain, leaving nothing at the
         // signatureAlgorithm position (4).
         c = {c[5], c[1], c[2], c[3]};
       },
       n1 + "SignerInfo 缺少 signatureAlgorithm"},
      {"signatureAlgorithm without OID", [](Signed& s) { s.signer().children[4] = seq(); },
       n1 + "signatureAlgorithm 缺少 OID"},
      {"signatureAlgorithm not an OID",
       [](Signed& s) { s.signer().children[4] = seq({null_node()}); }, n1 + "不是 OID（tag=0x05）"},
      {"RSA-SHA256 on a SHA-1 signer",
       resign([](SignerOptions& o) { o.signature_algorithm = "1.2.840.113549.1.1.11"; },
              DigestAlgorithm::Sha1),
       "第 1 个签名（sha1）: 签名算法 1.2.840.113549.1.1.11 与 digestAlgorithm sha1 不一致"},
      {"ECDSA signature algorithm",
       [](Signed& s) { s.signer().children[4] = seq({oid_node("1.2.840.10045.4.3.2")}); },
       n1 + "暂不支持的签名算法 OID: 1.2.840.10045.4.3.2"},
      {"corrupt signature value", resign([](SignerOptions& o) { o.corrupt_signature = true; }),
       n1 + "RSA 签名值验证失败"},
      {"1024-bit key", resign([&](SignerOptions& o) { o.signer = &pki.weak_rsa1024(); }),
       n1 + "RSA 签名值验证失败"},
      {"signed attribute changed after signing",
       [](Signed& s) {
         // This is the first signed attribute's first value. The stored signature covered the
         // original encoding, so replacing that value with another OID makes the RSA check fail.
         s.signer().children[3].children[0].children[1].children[0] = oid_node("1.2.3");
       },
       n1 + "RSA 签名值验证失败"},
      {"signed by another key than the certificate's", resign([&](SignerOptions& o) {
         // Issuer and serial point at the missing leaf; the one certificate is used.
         o.certificates = {&pki.tsa()};
       }),
       n1 + "RSA 签名值验证失败"},
      {"no messageDigest", resign([](SignerOptions& o) { o.no_message_digest = true; }),
       n1 + "signedAttrs 缺少 messageDigest"},
      {"messageDigest of other content",
       resign([](SignerOptions& o) { o.message_digest = Bytes(32, 0xCD); }),
       "第 1 个签名（sha256）: signedAttrs.messageDigest 与 eContent 不匹配（属性里是 " +
           encoding::hex(Bytes(32, 0xCD)) + "，算出的是 " +
           encoding::hex(
               crypto::digest(DigestAlgorithm::Sha256,
                              parse(test::spc_indirect_data(SignFormat::Pe, DigestAlgorithm::Sha256,
                                                            file_digest(DigestAlgorithm::Sha256)))
                                  .content())) +
           "）"},
  });
}

TEST(VerifySignedFileErrors, CatalogContent) {
  const std::string n1 = "第 1 个签名（sha256）: ";
  run_cases(
      {
          {"no [0] content", [](Signed& s) { at(s.root, kEncap).children.pop_back(); },
           n1 + "encapContentInfo 缺少 [0] 内容"},
          {"empty [0]",
           [](Signed& s) {
             // This is the [0] wrapper around the content. Clearing it leaves the wrapper present
             // but empty, which is reported apart from its absence.
             at(s.root, {1, 0, 2, 1}).children.clear();
           },
           n1 + "encapContentInfo [0] 为空"},
          {"no encapContentInfo",
           [](Signed& s) {
             auto& sd = at(s.root, {1, 0}).children;
             // Only certificates and signerInfos remain.
             sd = {sd[3], sd[4]};
           },
           n1 + "SignedData 缺少 encapContentInfo"},
      },
      SignFormat::Cat);
}

// Re-encodes the TSTInfo of the setup's token after an edit.
void edit_tst_info(Signed& s, const std::function<void(DerNode&)>& edit) {
  // This is the token's eContent OCTET STRING; its content is the TSTInfo DER.
  DerNode& e_content = at(s.token(), {1, 0, 2, 1, 0});
  // The content is copied into Bytes before parsing, because the same node's content is replaced
  // below.
  DerNode tst = parse(Bytes(e_content.content().begin(), e_content.content().end()));
  edit(tst);
  // The token is not signed again after the edit. Each case using this helper expects an error
  // about the TSTInfo's structure.
  e_content.set_content(der::encode_der_node(tst));
}

TEST(VerifySignedFileErrors, TokenChecks) {
  const std::string prefix = "第 1 个签名（sha256）的时间戳: ";
  const std::string token = prefix + "RFC3161 时间戳 token: ";
  run_cases({
      {"attribute without values",
       [](Signed& s) {
         // This is the time-stamp attribute in the signer's unsignedAttrs. Removing its last child
         // drops the values SET.
         at(s.root, {1, 0, 4, 0, 6, 0}).children.pop_back();
       },
       prefix + "时间戳属性缺少值"},
      {"not a SEQUENCE", [](Signed& s) { s.token() = null_node(); },
       token + "token 不是 ContentInfo SEQUENCE"},
      {"no contentType", [](Signed& s) { s.token() = seq(); }, token + "token 缺少 contentType"},
      {"contentType not an OID", [](Signed& s) { s.token().children[0] = null_node(); },
       token + "不是 OID（tag=0x05）"},
      {"contentType data",
       [](Signed& s) { s.token().children[0] = oid_node("1.2.840.113549.1.7.1"); },
       token + "token 不是 signedData"},
      {"no SignedData", [](Signed& s) { s.token().children.pop_back(); },
       token + "token 缺少 SignedData"},
      {"SignedData without encapContentInfo",
       [](Signed& s) {
         // Only the token SignedData's version and digestAlgorithms remain.
         at(s.token(), {1, 0}).children.resize(2);
       },
       token + "token SignedData 缺少 encapContentInfo"},
      {"no eContentType",
       [](Signed& s) {
         at(s.token(), {1, 0, 2}) = seq();
       },
       token + "token 缺少 eContentType"},
      {"eContentType not an OID",
       [](Signed& s) {
         at(s.token(), {1, 0, 2}).children[0] = null_node();
       },
       token + "不是 OID（tag=0x05）"},
      {"eContentType data",
       [](Signed& s) {
         at(s.token(), {1, 0, 2}).children[0] = oid_node("1.2.840.113549.1.7.1");
       },
       token + "token eContentType 不是 TSTInfo"},
      {"no eContent",
       [](Signed& s) {
         at(s.token(), {1, 0, 2}).children.pop_back();
       },
       token + "token 缺少 eContent"},
      {"eContent not an OCTET STRING",
       [](Signed& s) {
         at(s.token(), {1, 0, 2, 1, 0}) = seq();
       },
       token + "token eContent 不是 OCTET STRING"},
      {"TSTInfo not DER",
       [](Signed& s) {
         // A single byte 0x30 is a SEQUENCE tag with no length after it, hence the too-short
         // error.
         at(s.token(), {1, 0, 2, 1, 0}).set_content({0x30});
       },
       token + "解析 TSTInfo: DER 数据过短"},
      {"TSTInfo without messageImprint",
       [](Signed& s) { edit_tst_info(s, [](DerNode& t) { t.children.resize(2); }); },
       token + "TSTInfo 缺少 messageImprint"},
      {"messageImprint without hashAlgorithm",
       [](Signed& s) { edit_tst_info(s, [](DerNode& t) { t.children[2] = seq({seq()}); }); },
       token + "messageImprint 缺少 hashAlgorithm"},
      {"hashAlgorithm not an OID",
       [](Signed& s) {
         // Child 2 of the TSTInfo is messageImprint. Its child 0 is hashAlgorithm, whose child 0
         // is the OID.
         edit_tst_info(s, [](DerNode& t) { t.children[2].children[0].children[0] = null_node(); });
       },
       token + "不是 OID（tag=0x05）"},
      {"hashAlgorithm MD5",
       [](Signed& s) {
         edit_tst_info(s, [](DerNode& t) {
           t.children[2].children[0].children[0] = oid_node("1.2.840.113549.2.5");
         });
       },
       token + "时间戳使用了不支持的摘要算法: 1.2.840.113549.2.5"},
      {"no hashedMessage",
       [](Signed& s) { edit_tst_info(s, [](DerNode& t) { t.children[2].children.pop_back(); }); },
       token + "messageImprint 缺少 hashedMessage"},
      {"token over other bytes",
       [](Signed& s) { s.token() = parse(test::make_timestamp_token(to_bytes("not it"))); },
       token + "时间戳 messageImprint 与签名值不匹配"},
      {"token over the file digest instead of the signature value",
       [](Signed& s) {
         // The imprint has the right length but covers the file digest, so it is still refused.
         // The imprint has to be taken over the signer's signature value.
         s.token() = parse(test::make_timestamp_token(file_digest(DigestAlgorithm::Sha256)));
       },
       token + "时间戳 messageImprint 与签名值不匹配"},
      // Other verifiers cannot read such a token at all, so it is no time-stamp to count.
      {"a certificate of the token that is no X.509 certificate",
       [](Signed& s) {
         // The token's first certificate becomes a SEQUENCE holding only NULL.
         at(s.token(), {1, 0, 3}).children[0] = seq({null_node()});
       },
       token + "签名结构已损坏: SignedData 的第 1 个证书不是 X.509 证书"},
      {"a token with a second signer",
       [](Signed& s) {
         DerNode& signers = at(s.token(), {1, 0, 4});
         // Duplicating the first signer gives the token two signers.
         signers.children.push_back(signers.children[0]);
       },
       token + "签名结构已损坏: SignedData 有 2 个签名者，应当恰好有 1 个"},
  });
}

// A certificate our reader cannot use is logged and passed over. One that is no X.509
// certificate at all is logged too, but makes the whole signature one that other verifiers
// cannot read, so the verification fails on it as on any other damage.
TEST(VerifySignedFileErrors, UnparsableCertificatesAreLoggedAndSkipped) {
  struct Case {
    // The last edit turns the public key BIT STRING into an OCTET STRING (tag 0x04).
    std::function<void(DerNode&)> edit;  // on a copy of the intermediate certificate
    std::string warning;
    // When true, the certificate is still X.509 to other verifiers: only the warning is expected
    // and the call must succeed.
    bool x509;  // still an X.509 certificate to other verifiers
  };
  // tbsCertificate positions: 0 version, 1 serial, 3 issuer, 6 subjectPublicKeyInfo. resize(n)
  // keeps the first n children, so resize(1) drops the serial and everything after it. BIT STRING
  // content {0x00} holds no key. {0x01, 0x30, 0x00} declares one unused bit before an empty
  // SEQUENCE.
  const std::vector<Case> cases = {
      {[](DerNode& c) { c = null_node(); }, "Certificate 不是 SEQUENCE", false},
      {[](DerNode& c) { c.children.clear(); }, "Certificate 缺少 tbsCertificate", false},
      {[](DerNode& c) { c.children[0].children.resize(1); }, "tbsCertificate 缺少 serialNumber",
       false},
      {[](DerNode& c) { c.children[0].children.resize(3); }, "tbsCertificate 缺少 issuer", false},
      {[](DerNode& c) { c.children[0].children.resize(6); },
       "tbsCertificate 缺少 subjectPublicKeyInfo", false},
      {[](DerNode& c) { c.children[0].children[6].children[0] = seq(); },
       "subjectPublicKeyInfo 缺少 algorithm", false},
      {[](DerNode& c) { c.children[0].children[6].children[0].children[0] = null_node(); },
       "不是 OID（tag=0x05）", false},
      {[](DerNode& c) { c.children[0].children[6].children.pop_back(); },
       "subjectPublicKeyInfo 缺少 publicKey", false},
      {[](DerNode& c) { c.children[0].children[6].children[1].set_content({0x00}); },
       "RSA 公钥 BIT STRING 非法", true},
      {[](DerNode& c) {
         c.children[0].children[6].children[1].set_content({0x01, 0x30, 0x00});
       },
       "RSA 公钥 BIT STRING 非法", true},
      {[](DerNode& c) { c.children[0].children[6].children[1].tag = 0x04; },
       "RSA 公钥 BIT STRING 非法", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Signed s;
    // Index 1 of the certificates is the intermediate. Messages count certificates from 1, hence
    // "第 2 个".
    DerNode& intermediate = at(s.root, {1, 0, 3, 1});
    c.edit(intermediate);
    log::ScopedCapture cap;
    auto r = s.run();
    // Exactly one warning per case, so a certificate rejected once is not logged again.
    EXPECT_EQ(cap.count(log::Level::Warn, "跳过无法解析的签名证书: " + c.warning), 1u);
    if (c.x509) {
      EXPECT_TRUE(r) << c.warning << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "签名结构已损坏: SignedData 的第 2 个证书不是 X.509 证书");
  }
}

TEST(VerifyHelpers, OidsAndSignatureValue) {
  for (DigestAlgorithm alg : kAllDigestAlgorithms)
    EXPECT_EQ(digest_algorithm_from_oid(digest_algorithm_oid(alg)), alg);
  EXPECT_EQ(digest_algorithm_oid(DigestAlgorithm::Sha1), "1.3.14.3.2.26");
  EXPECT_EQ(digest_algorithm_from_oid("1.2.840.113549.2.5"), std::nullopt);
  // A SignerInfo made of a single empty SEQUENCE holds no signature value.
  EXPECT_EQ(signer_signature_value({seq()}).error().text(), "SignerInfo 里找不到 signature");
}

TEST(VerifyHelpers, RsaRefusesSmallModuliAndBadInput) {
  const TestPki& pki = TestPki::shared();
  // Child 6 of the tbsCertificate is the subjectPublicKeyInfo, and its child 1 the key BIT STRING.
  // The first content byte is the unused-bits count and is dropped, leaving the key's DER.
  auto public_key = [](const test::Identity& id) {
    DerNode cert = parse(id.cert_der());
    ByteView bits = at(cert, {0, 6, 1}).content();
    return Bytes(bits.begin() + 1, bits.end());
  };
  const Bytes message = to_bytes("signed attributes");
  const Bytes good = test::sign(pki.code_signing(), DigestAlgorithm::Sha384, message);
  EXPECT_TRUE(
      verify_rsa_pkcs1(public_key(pki.code_signing()), DigestAlgorithm::Sha384, message, good));
  // The same signature checked with SHA-256 is refused, because under PKCS#1 v1.5 the digest
  // algorithm is part of what was signed.
  EXPECT_FALSE(
      verify_rsa_pkcs1(public_key(pki.code_signing()), DigestAlgorithm::Sha256, message, good));
  EXPECT_FALSE(verify_rsa_pkcs1(public_key(pki.tsa()), DigestAlgorithm::Sha384, message, good));
  // An empty SEQUENCE is no RSA key, so the call must return false rather than fail some other
  // way.
  EXPECT_FALSE(verify_rsa_pkcs1(Bytes{0x30, 0x00}, DigestAlgorithm::Sha384, message, good));
  // A correctly made 1024-bit signature is still refused, in line with the 1024-bit error case
  // above.
  const Bytes weak = test::sign(pki.weak_rsa1024(), DigestAlgorithm::Sha256, message);
  EXPECT_FALSE(
      verify_rsa_pkcs1(public_key(pki.weak_rsa1024()), DigestAlgorithm::Sha256, message, weak));
}

}  // namespace
}  // namespace tarvok
