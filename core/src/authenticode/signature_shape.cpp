/*
 * Walks a decoded PKCS#7 ContentInfo and checks only its shape: each field's tag and count, OIDs
 * that decode, certificates that parse as X.509 with no bytes left over, and exactly one
 * SignerInfo per SignedData. check_signature_shape starts check_signed_data at depth 0.
 * check_signer calls back into check_signed_data for each nested signature found in unsigned
 * attributes, one level deeper each time. Failures come back as a Status whose message names the
 * field, and each nested level adds a context layer.
 */
#include "authenticode/signature_shape.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "authenticode/pkcs7.hpp"

namespace tarvok {

using der::DerNode;

namespace {

// The SignerInfo tags of the subjectKeyIdentifier choice, primitive or constructed.
constexpr std::uint8_t kTagContext0Primitive = 0x80;

// The failure for a field of the wrong shape, naming the field and the type it should have been.
Status wrong(std::string_view where, std::string_view what) {
  return fail(fmt::format("{} 不是 {}", where, what));
}

// Null-safe tag test, so optional or absent children can be probed through child(i) without a
// separate null check.
bool has_tag(const DerNode* node, std::uint8_t tag) {
  return node != nullptr && node->tag == tag;
}

// Fails on a missing node and on one that does not decode as an OID; the decode error gains where
// as its context.
Status check_oid(const DerNode* node, std::string_view where) {
  if (node == nullptr) return fail(fmt::format("缺少 {}", where));
  auto oid = der::decode_oid(*node);
  if (!oid) return fail(std::move(oid.error()).context(std::string(where)));
  return {};
}

// SEQUENCE { OID, parameters OPTIONAL }
Status check_algorithm(const DerNode* node, std::string_view where) {
  // One or two children are allowed, the OID and optional parameters; the parameters themselves
  // are not inspected.
  if (!has_tag(node, der::kTagSequence) || node->children.empty() || node->children.size() > 2) {
    return wrong(where, "AlgorithmIdentifier");
  }
  return check_oid(node->child(0), where);
}

// SET OF SEQUENCE { OID, SET OF values }
Status check_attributes(const DerNode& set, std::string_view where) {
  // An empty set passes. Each attribute needs exactly two children, the second a SET, which
  // check_signer relies on when it indexes children[1].
  for (const DerNode& attribute : set.children) {
    if (attribute.tag != der::kTagSequence || attribute.children.size() != 2 ||
        !has_tag(attribute.child(1), der::kTagSet)) {
      return wrong(where, "Attribute 的集合");
    }
    TRY(check_oid(attribute.child(0), where));
  }
  return {};
}

// Other verifiers decode every certificate the SignedData carries, chain or not, and refuse the
// whole signature when one is no X.509 certificate.
Status check_certificates(const DerNode& certificates) {
  // Counted from 1 so the message names the certificate as a reader counts it; the third child,
  // for example, is reported as 第 3 个.
  std::size_t number = 0;
  for (const DerNode& certificate : certificates.children) {
    ++number;
    // Each node is re-encoded and parsed by OpenSSL, and the parse must consume every byte. p has
    // to land exactly at the end, so trailing bytes after an otherwise valid certificate still
    // fail.
    const Bytes der = der::encode_der_node(certificate);
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> parsed(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (certificate.tag != der::kTagSequence || !parsed || p != der.data() + der.size()) {
      return fail(fmt::format("SignedData 的第 {} 个证书不是 X.509 证书", number));
    }
  }
  return {};
}

// Declared ahead because check_signer and check_signed_data call each other for nested signatures.
Status check_signed_data(const DerNode& root, int depth);

Status check_signer(const DerNode& signer, int depth) {
  if (signer.tag != der::kTagSequence) return wrong("SignerInfo", "SEQUENCE");
  // i walks the children in order, and next() returns null past the end. An optional field is
  // taken only when its tag matches, and i advances only then. For INTEGER, sid, algorithm, [0]
  // attributes, algorithm, OCTET STRING and [1] attributes, i runs 0 to 6, and next() at 7 is
  // null, so nothing is left over.
  std::size_t i = 0;
  const auto next = [&] { return signer.child(i); };
  if (!has_tag(next(), der::kTagInteger)) return wrong("SignerInfo 的 version", "INTEGER");
  ++i;
  const DerNode* sid = next();
  const bool issuer_serial = has_tag(sid, der::kTagSequence) && sid->children.size() == 2 &&
                             has_tag(sid->child(0), der::kTagSequence) &&
                             has_tag(sid->child(1), der::kTagInteger);
  // A key-identifier sid is accepted by its tag alone, primitive or constructed; its content is
  // not read.
  const bool key_id = has_tag(sid, kTagContext0Primitive) || has_tag(sid, der::kTagContext0);
  if (!issuer_serial && !key_id) return wrong("SignerInfo 的 sid", "签名者标识");
  ++i;
  TRY(check_algorithm(next(), "SignerInfo 的 digestAlgorithm"));
  ++i;
  if (has_tag(next(), der::kTagContext0)) {
    TRY(check_attributes(*next(), "SignerInfo 的 authenticatedAttributes"));
    ++i;
  }
  TRY(check_algorithm(next(), "SignerInfo 的 digestEncryptionAlgorithm"));
  ++i;
  if (!has_tag(next(), der::kTagOctetString)) {
    return wrong("SignerInfo 的 encryptedDigest", "OCTET STRING");
  }
  ++i;
  if (has_tag(next(), der::kTagContext1)) {
    const DerNode& unsigned_attributes = *next();
    TRY(check_attributes(unsigned_attributes, "SignerInfo 的 unauthenticatedAttributes"));
    for (const DerNode& attribute : unsigned_attributes.children) {
      // Only attributes carrying the nested-signature OID are descended. Each value in their SET
      // is checked as a whole ContentInfo, one level deeper.
      if (!attribute_has_oid(kOidNestedSignature, attribute.children)) continue;
      for (const DerNode& nested : attribute.children[1].children) {
        if (auto whole = check_signed_data(nested, depth + 1); !whole) {
          return fail(std::move(whole.error()).context("嵌套签名"));
        }
      }
    }
    ++i;
  }
  if (next() != nullptr) return fail("SignerInfo 末尾有多余的字段");
  return {};
}

// ContentInfo { OID signedData, [0] SignedData }; SignedData { INTEGER, SET OF
// AlgorithmIdentifier, ContentInfo, [0] certificates OPTIONAL, [1] crls OPTIONAL, SET OF
// SignerInfo }.
Status check_signed_data(const DerNode& root, int depth) {
  // Nesting is bounded by the signature's size already; this only keeps the stack small.
  if (depth > 32) return fail("嵌套签名层数过多");
  if (root.tag != der::kTagSequence || root.children.size() != 2) {
    return wrong("ContentInfo", "SEQUENCE { contentType, content }");
  }
  TRY(check_oid(root.child(0), "ContentInfo 的 contentType"));
  // signed_data_of decides whether the ContentInfo is a SignedData; the explicit [0] wrapping is
  // then checked here.
  if (signed_data_of(root) == nullptr) return wrong("ContentInfo", "SignedData");
  const DerNode* explicit_content = root.child(1);
  if (explicit_content->tag != der::kTagContext0 || explicit_content->children.size() != 1) {
    return wrong("ContentInfo 的 content", "[0]");
  }
  const DerNode& sd = explicit_content->children[0];
  if (sd.tag != der::kTagSequence) return wrong("SignedData", "SEQUENCE");
  std::size_t i = 0;
  const auto next = [&] { return sd.child(i); };
  if (!has_tag(next(), der::kTagInteger)) return wrong("SignedData 的 version", "INTEGER");
  ++i;
  if (!has_tag(next(), der::kTagSet)) return wrong("SignedData 的 digestAlgorithms", "SET");
  for (const DerNode& algorithm : next()->children) {
    TRY(check_algorithm(&algorithm, "SignedData 的 digestAlgorithms"));
  }
  ++i;
  TRY(check_encapsulated_content(next()));
  ++i;
  if (has_tag(next(), der::kTagContext0)) {
    TRY(check_certificates(*next()));
    ++i;
  }
  // crls are stepped over without looking inside.
  if (has_tag(next(), der::kTagContext1)) ++i;  // crls
  if (!has_tag(next(), der::kTagSet)) return wrong("SignedData 的 signerInfos", "SET");
  // Other verifiers read the one signer there must be and refuse any other count.
  if (next()->children.size() != 1) {
    return fail(fmt::format("SignedData 有 {} 个签名者，应当恰好有 1 个", next()->children.size()));
  }
  // The signer is checked at the same depth; its nested signatures go one level deeper inside
  // check_signer.
  TRY(check_signer(next()->children.front(), depth));
  ++i;
  if (next() != nullptr) return fail("SignedData 末尾有多余的字段");
  return {};
}

}  // namespace

// Checks only the outer shape: one or two children, the second a [0] when present. Whatever sits
// inside [0] is not read.
Status check_encapsulated_content(const DerNode* content) {
  if (!has_tag(content, der::kTagSequence) || content->children.empty() ||
      content->children.size() > 2 ||
      (content->children.size() == 2 && content->children[1].tag != der::kTagContext0)) {
    return wrong("SignedData 的 contentInfo", "ContentInfo");
  }
  return check_oid(content->child(0), "SignedData 的 contentInfo");
}

// The top-level ContentInfo counts as depth 0.
Status check_signature_shape(const DerNode& content_info) {
  return check_signed_data(content_info, 0);
}

}  // namespace tarvok
