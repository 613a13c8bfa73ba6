/*
 * Tests check_signature_shape on PKCS#7 trees parsed from generated Authenticode signatures. Each
 * test builds a signature, optionally attaches a nested one as an unauthenticated attribute,
 * damages one node by its index path, and expects the exact refusal text. Nested signatures are
 * checked too, and their errors carry a nested-signature prefix. A separate test shows that one
 * damaged tag in the raw bytes still parses but fails the shape check.
 */
#include "authenticode/signature_shape.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authenticode/pkcs7.hpp"
#include "pki/authenticode_signer.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

using der::DerNode;

// Every digest byte is set to the mark, so an outer signature (mark 1) and a nested one (mark 2)
// can be told apart while being built the same way.
Bytes marked_signature(std::uint8_t mark) {
  Bytes digest(digest_size(DigestAlgorithm::Sha256), mark);
  return test::make_authenticode_signature(
      test::spc_indirect_data(SignFormat::Pe, DigestAlgorithm::Sha256, digest), {});
}

using test::with_damaged_oid_tag;

// Records a test failure when the path leads to no node, instead of aborting the surrounding case.
DerNode& at(DerNode& root, const der::IndexPath& path) {
  DerNode* node = der::der_node_at_path(root, path);
  EXPECT_NE(node, nullptr);
  return *node;
}

// Paths are child indexes from the ContentInfo root. Child 1 then child 0 reaches SignedData. The
// tests treat SignedData's child 4 as signerInfos, and its first entry as the one signer.
const der::IndexPath kSignedData = {1, 0};
const der::IndexPath kSigner = {1, 0, 4, 0};

// Takes the path by value, so each call extends its own copy and the shared constants stay
// unchanged.
der::IndexPath below(der::IndexPath path, std::initializer_list<std::size_t> more) {
  path.insert(path.end(), more);
  return path;
}

TEST(SignatureShape, WholeSignaturesPassNestedOnesIncluded) {
  auto root = parse_pkcs7(marked_signature(1));
  ASSERT_TRUE(root);
  EXPECT_TRUE(check_signature_shape(*root));
  // A nested signature is attached to the outer signer, so the second check must walk into it as
  // well as the outer SignedData.
  ASSERT_TRUE(
      add_unauthenticated_attribute(at(*root, kSigner), kOidNestedSignature, marked_signature(2)));
  auto whole = check_signature_shape(*root);
  EXPECT_TRUE(whole) << whole.error().text();
}

// Each field of a type that readers take strictly; the reason names the field.
TEST(SignatureShape, EveryFieldOfTheWrongTypeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(DerNode&)> damage;
    const char* reason;
  };
  // Captures path and tag by value, so each case's damage lambda stays valid after the vector is
  // built.
  const auto retag = [](der::IndexPath path, std::uint8_t tag) {
    return [path, tag](DerNode& root) { at(root, path).tag = tag; };
  };
  const std::vector<Case> cases = {
      {"SignedData version", retag(below(kSignedData, {0}), 0x04),
       "SignedData 的 version 不是 INTEGER"},
      {"digest algorithm OID", retag(below(kSignedData, {1, 0, 0}), 0x08),
       "SignedData 的 digestAlgorithms: 不是 OID（tag=0x08）"},
      {"digest algorithms not a SET", retag(below(kSignedData, {1}), 0x30),
       "SignedData 的 digestAlgorithms 不是 SET"},
      {"content type OID", retag(below(kSignedData, {2, 0}), 0x07),
       "SignedData 的 contentInfo: 不是 OID（tag=0x07）"},
      {"signerInfos not a SET", retag(below(kSignedData, {4}), 0x30),
       "SignedData 的 signerInfos 不是 SET"},
      {"extra field after the signers",
       [](DerNode& root) {
         at(root, kSignedData).children.push_back(DerNode::primitive(der::kTagInteger, {1}));
       },
       "SignedData 末尾有多余的字段"},
      {"signer version", retag(below(kSigner, {0}), 0x05), "SignerInfo 的 version 不是 INTEGER"},
      {"signer identifier", retag(below(kSigner, {1}), 0x31), "SignerInfo 的 sid 不是 签名者标识"},
      {"signer digest algorithm OID", retag(below(kSigner, {2, 0}), 0x08),
       "SignerInfo 的 digestAlgorithm: 不是 OID（tag=0x08）"},
      {"authenticated attribute OID", retag(below(kSigner, {3, 0, 0}), 0x08),
       "SignerInfo 的 authenticatedAttributes: 不是 OID（tag=0x08）"},
      {"signature algorithm OID", retag(below(kSigner, {4, 0}), 0x08),
       "SignerInfo 的 digestEncryptionAlgorithm: 不是 OID（tag=0x08）"},
      {"encrypted digest", retag(below(kSigner, {5}), 0x03),
       "SignerInfo 的 encryptedDigest 不是 OCTET STRING"},
      {"nested signature with a damaged OID",
       [](DerNode& root) {
         ASSERT_TRUE(add_unauthenticated_attribute(at(root, kSigner), kOidNestedSignature,
                                                   with_damaged_oid_tag(marked_signature(2))));
       },
       "嵌套签名: SignedData 的 digestAlgorithms: 不是 OID（tag=0x08）"},
      // Other verifiers read one signer per SignedData and refuse any other count.
      {"two signers",
       [](DerNode& root) {
         auto& signers = at(root, below(kSignedData, {4})).children;
         // Copying the first signer gives exactly two, which tests the count rule without building
         // a second signer.
         signers.push_back(signers.front());
       },
       "SignedData 有 2 个签名者，应当恰好有 1 个"},
      {"no signer", [](DerNode& root) { at(root, below(kSignedData, {4})).children.clear(); },
       "SignedData 有 0 个签名者，应当恰好有 1 个"},
      {"nested signature with no signer",
       [](DerNode& root) {
         // The nested signature is parsed, damaged as a tree, and re-encoded before it is
         // attached. The outer tree only ever holds bytes, as it would in a real file.
         auto nested = parse_pkcs7(marked_signature(2));
         at(*nested, below(kSignedData, {4})).children.clear();
         ASSERT_TRUE(add_unauthenticated_attribute(at(root, kSigner), kOidNestedSignature,
                                                   der::encode_der_node(*nested)));
       },
       "嵌套签名: SignedData 有 0 个签名者，应当恰好有 1 个"},
      {"nested signature with two signers",
       [](DerNode& root) {
         auto nested = parse_pkcs7(marked_signature(2));
         auto& signers = at(*nested, below(kSignedData, {4})).children;
         signers.push_back(signers.front());
         ASSERT_TRUE(add_unauthenticated_attribute(at(root, kSigner), kOidNestedSignature,
                                                   der::encode_der_node(*nested)));
       },
       "嵌套签名: SignedData 有 2 个签名者，应当恰好有 1 个"},
  };
  // A fresh tree is parsed for every case, so each damage is tested alone and never combines with
  // an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = parse_pkcs7(marked_signature(1));
    ASSERT_TRUE(root);
    c.damage(*root);
    auto whole = check_signature_shape(*root);
    ASSERT_FALSE(whole);
    // The whole reason text is compared, so a change in wording or field naming fails the case by
    // name through SCOPED_TRACE.
    EXPECT_EQ(whole.error().text(), c.reason);
  }
}

// The one-byte damage found in files: parse_pkcs7 still takes it, the shape does not.
TEST(SignatureShape, OneDamagedTagInTheBytesIsRefused) {
  // The damage is applied to the encoded bytes, not the tree, which shows that parse_pkcs7 is
  // looser than check_signature_shape.
  auto root = parse_pkcs7(with_damaged_oid_tag(marked_signature(1)));
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_FALSE(check_signature_shape(*root));
}

}  // namespace
}  // namespace tarvok
