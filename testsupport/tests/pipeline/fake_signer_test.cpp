/*
 * Drives real_signing_reply, the fake service's signing handler, with JSON requests that map
 * algorithm names to base64 templates or to a whole catalog file. sign_with decodes the reply and
 * checks result 0 and the record id it passed in. It then parses the PKCS#7 in digestSigned and
 * counts its signer infos and the timestamp-token attributes in each signer's [1] attribute set.
 * The tests vary the request and SigningFaults and compare those counts or the raw reply fields.
 */
#include "fake_signer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "authenticode/pkcs7.hpp"
#include "authenticode/prepare.hpp"
#include "base/encoding.hpp"

namespace tarvok::test {
namespace {

// A missing fixture yields empty Bytes, which the caller sees as an empty base64 string.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/files/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Signed {
  std::size_t signers = 0;
  std::size_t tokens = 0;
};

Signed sign_with(const nlohmann::ordered_json& request, SigningFaults faults = {}) {
  FakeAccount account;
  // The returned handler is called with record id 7, which the reply must echo back.
  Reply reply = real_signing_reply(faults)(request, 7, account);
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["result"], 0) << reply.body;
  EXPECT_EQ(body["recordId"], 7);
  auto blob = encoding::from_base64(body["digestSigned"].get<std::string>());
  EXPECT_TRUE(blob);
  auto root = parse_pkcs7(*blob);
  EXPECT_TRUE(root);
  auto signers = list_signer_infos(*root);
  EXPECT_TRUE(signers);
  Signed out{signers->size(), 0};
  for (const auto& path : *signers) {
    const der::DerNode* signer = der::der_node_at_path(*root, path);
    // Signers without a [1] attribute set carry no tokens and are skipped.
    const der::DerNode* attrs = der::der_child_by_tag(signer->children, der::kTagContext1);
    if (attrs == nullptr) continue;
    for (const auto& attr : attrs->children) {
      if (attribute_has_oid(kOidTimestampToken, attr.children)) ++out.tokens;
    }
  }
  return out;
}

std::string pe_template(DigestAlgorithm alg) {
  // The digest is digest_size(alg) bytes of value 3, so each template matches its algorithm's
  // length.
  return encoding::base64(build_signing_template(SignFormat::Pe, alg, Bytes(digest_size(alg), 3)));
}

TEST(FakeSigner, OneSignaturePerAlgorithmNestedInTheFirst) {
  // sha384 is null, so only three algorithms give signatures and three signers are expected.
  nlohmann::ordered_json request{{"sha1", pe_template(DigestAlgorithm::Sha1)},
                                 {"sha256", pe_template(DigestAlgorithm::Sha256)},
                                 {"sha384", nullptr},
                                 {"sha512", pe_template(DigestAlgorithm::Sha512)},
                                 {"blobType", "pkcs7"}};
  Signed s = sign_with(request);
  EXPECT_EQ(s.signers, 3u);
  EXPECT_EQ(s.tokens, 0u);

  request["timestamp"] = "auto";
  s = sign_with(request);
  EXPECT_EQ(s.signers, 3u);
  // With the same request plus "timestamp": "auto", each of the three signatures carries one
  // token.
  EXPECT_EQ(s.tokens, 3u);  // cloud mode: every signature is time-stamped by the service

  // The fault removes one algorithm's signature, leaving two signers.
  s = sign_with(request, SigningFaults{.drop_last_algorithm = true});
  EXPECT_EQ(s.signers, 2u);
}

TEST(FakeSigner, SignsACatalogWhole) {
  const std::string catalog = encoding::base64(read_fixture("catalog.cat"));
  ASSERT_FALSE(catalog.empty());
  // With blobType "file" the catalog bytes are sent as they are under two algorithms, giving two
  // signers.
  Signed s = sign_with({{"sha1", catalog}, {"sha256", catalog}, {"blobType", "file"}});
  EXPECT_EQ(s.signers, 2u);
}

TEST(FakeSigner, ScriptedFaultsShapeTheReply) {
  FakeAccount account;
  nlohmann::ordered_json request{{"sha256", pe_template(DigestAlgorithm::Sha256)}};
  // Every call reuses the same request and account; only the faults change.
  auto body = [&](SigningFaults f) {
    return nlohmann::json::parse(real_signing_reply(f)(request, 1, account).body);
  };
  EXPECT_FALSE(body({.no_signature = true}).contains("digestSigned"));
  EXPECT_EQ(body({.bad_base64 = true})["digestSigned"], "not base64!");
  nlohmann::ordered_json nothing{{"sha256", nullptr}};
  auto refused = nlohmann::json::parse(real_signing_reply()(nothing, 1, account).body);
  // A request whose only algorithm is null is refused with a nonzero result code.
  EXPECT_EQ(refused["result"], 51);
}

}  // namespace
}  // namespace tarvok::test
