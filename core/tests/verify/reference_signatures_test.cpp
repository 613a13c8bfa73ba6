// Signatures made by an independent tool (tests/fixtures/signatures, see make.sh there): our
// signer listing, flattening and verification agree with what the tool's verify printed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "authenticode/pkcs7.hpp"
#include "authenticode/prepare.hpp"
#include "authenticode/verify.hpp"
#include "base/encoding.hpp"
#include "pki/tool_agreement.hpp"
#include "pki/verify_output.hpp"
#include "platform/locked_file.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using der::DerNode;

const fs::path kDir = fs::path(TARVOK_FIXTURES_DIR) / "signatures";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string stem(const std::string& name) {
  return fs::path(name).stem().string();
}

const std::vector<std::string> kSigned = {
    "pe-sha256-ts.exe", "pe-nested.exe",     "pe-nested3.exe",    "pe-sha512.exe",
    "cab-sha384.cab",   "msi-sha256-ts.msi", "catalog-sha256.cat"};

TEST(ReferenceSignatures, ListingAndReportAgreeWithTheRecordedToolOutput) {
  for (const std::string& name : kSigned) {
    std::ifstream text_in(kDir / (stem(name) + ".verify.txt"));
    const auto tool =
        test::parse_tool_verify_output(std::string((std::istreambuf_iterator<char>(text_in)), {}));
    ASSERT_FALSE(tool.signatures.empty()) << name;
    EXPECT_EQ(test::disagreements_with_tool((kDir / name).string(),
                                            read_file(kDir / (stem(name) + ".p7")), tool),
              std::vector<std::string>{})
        << name;
  }
}

// A package signed with the extended signature stream: its signed digest starts with the pre-hash
// of the package's metadata, which verify reads from the stream and checks against the package.
// The changed copy differs in one byte of a stream's modification time, which nothing else covers.
TEST(ReferenceSignatures, ExtendedPackageSignatureCoversTheMetadata) {
  const auto verified = [](const std::string& name) {
    test::FileCopy copy((kDir / name).string());
    auto file = open_locked_file(copy.path);
    EXPECT_TRUE(file) << file.error().text();
    return file ? test::verify_file_signature(*file, SignFormat::Msi)
                : Result<VerifyReport>(fail("not opened"));
  };
  const auto intact = verified("msi-sha256-dse.msi");
  ASSERT_TRUE(intact) << intact.error().text();
  EXPECT_EQ(*intact, (VerifyReport{1, {"sha256"}, 0}));

  const auto changed = verified("msi-sha256-dse-changed.msi");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "MsiDigitalSignatureEx 与包的元数据不符");
}

TEST(ReferenceSignatures, FlattenGivesTheAppendOrder) {
  // Signed SHA-256, then nested SHA-1, then nested SHA-512; the tool lists them in stored order
  // (SHA-256, SHA-512, SHA-1), flattening gives the order they were added in.
  auto root = parse_pkcs7(read_file(kDir / "pe-nested3.p7"));
  ASSERT_TRUE(root);
  auto flat = flatten_signatures(*root);
  ASSERT_TRUE(flat);
  std::vector<std::string> order;
  for (const Bytes& sig : *flat) {
    auto one = parse_pkcs7(sig);
    ASSERT_TRUE(one);
    auto signers = list_signer_infos(*one);
    ASSERT_TRUE(signers);
    ASSERT_EQ(signers->size(), 1u);
    order.push_back(test::signer_algorithm_name(*der::der_node_at_path(*one, signers->front())));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sha256", "sha1", "sha512"}));
  // The nested ones come out as the tool embedded them; the first equals the two-signature
  // file's primary without its nested attribute.
  auto lone = parse_pkcs7(read_file(kDir / "pe-sha256-ts.p7"));
  ASSERT_TRUE(lone);
  EXPECT_EQ((*flat)[0], der::encode_der_node(*lone));
}

TEST(ReferenceSignatures, OpensslTokensOverTheSignatureValueVerify) {
  auto root = parse_pkcs7(read_file(kDir / "pe-sha512.p7"));
  ASSERT_TRUE(root);
  const der::IndexPath signer = {1, 0, 4, 0};
  DerNode& node = *der::der_node_at_path(*root, signer);
  ASSERT_EQ(*signer_signature_value(node.children), read_file(kDir / "sigvalue.bin"));

  // The whole reply carries the same token.
  auto reply = der::parse_der(read_file(kDir / "reply-sigvalue.tsr"));
  ASSERT_TRUE(reply);
  const Bytes token = read_file(kDir / "token-sigvalue.der");
  EXPECT_EQ(der::encode_der_node(reply->children.at(1)), token);

  for (const char* file : {"token-sigvalue.der", "token-sha1.der"})
    ASSERT_TRUE(add_unauthenticated_attribute(node, kOidTimestampToken, read_file(kDir / file)));
  test::FileCopy copy((kDir / "pe-sha512.exe").string());
  auto prepared = lock_and_prepare_file(copy.path, std::vector{DigestAlgorithm::Sha512});
  ASSERT_TRUE(prepared);
  auto report = verify_signed_file(*root, SignFormat::Pe, prepared->digests, 2, std::nullopt);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (VerifyReport{1, {"sha512"}, 2}));

  // The same token on another signature does not match its signature value.
  auto other = parse_pkcs7(read_file(kDir / "cab-sha384.p7"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(add_unauthenticated_attribute(*der::der_node_at_path(*other, signer),
                                            kOidTimestampToken, token));
  test::FileCopy cab((kDir / "cab-sha384.cab").string());
  auto cab_prepared = lock_and_prepare_file(cab.path, std::vector{DigestAlgorithm::Sha384});
  ASSERT_TRUE(cab_prepared);
  auto refused =
      verify_signed_file(*other, SignFormat::Cab, cab_prepared->digests, 1, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "第 1 个签名（sha384）的时间戳: RFC3161 时间戳 token: 时间戳 messageImprint 与签名值不匹配");
}

}  // namespace
}  // namespace tarvok
