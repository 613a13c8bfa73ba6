/*
 * Exercises the PKCS#7 helpers on signatures from the test signer, each marked by a digest filled
 * with one chosen byte so mark_of can tell them apart after re-encoding. Tests edit the parsed
 * DerNode tree in place through IndexPath addresses, with nested signatures stored as values of an
 * unauthenticated attribute. They check parse_pkcs7's refusals, the depth-first signer listing,
 * adding and removing attributes, how rotate_nested_signatures moves one end of the nested list,
 * and how flatten_signatures orders signers recursively.
 */
#include "authenticode/pkcs7.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authenticode/verify.hpp"
#include "base/encoding.hpp"
#include "pki/authenticode_signer.hpp"

namespace tarvok {
namespace {

using der::DerNode;
using der::IndexPath;

// A real signature whose signer can be told apart by its digest bytes.
Bytes signature(std::uint8_t tag_byte, DigestAlgorithm alg = DigestAlgorithm::Sha256) {
  // Every digest byte is tag_byte, so signature(7) reads 7 back from mark_of; later equality
  // checks expect equal arguments to give equal bytes.
  Bytes digest(digest_size(alg), tag_byte);
  test::SignerOptions options;
  options.digest = alg;
  return test::make_authenticode_signature(test::spc_indirect_data(SignFormat::Pe, alg, digest),
                                           options);
}

// On failure the test is marked failed with the error text and an empty node comes back, so the
// caller carries on.
DerNode parsed(const Bytes& bytes) {
  auto root = parse_pkcs7(bytes);
  EXPECT_TRUE(root) << (root ? "" : root.error().text());
  return root ? *root : DerNode();
}

// From the ContentInfo root: the [0] wrapper, the SignedData, its child at index 4 holding the
// signers, and the first SignerInfo.
const IndexPath kTopSigner = {1, 0, 4, 0};

DerNode& node_at(DerNode& root, const IndexPath& path) {
  DerNode* node = der::der_node_at_path(root, path);
  EXPECT_NE(node, nullptr);
  return *node;
}

// The ASSERT ends only this helper on failure, not the calling test.
void add_nested(DerNode& root, const IndexPath& signer, const Bytes& nested) {
  ASSERT_TRUE(add_unauthenticated_attribute(node_at(root, signer), kOidNestedSignature, nested));
}

// The first DigestInfo byte of a signature: which of our signatures this is.
std::uint8_t mark_of(const Bytes& bytes) {
  DerNode root = parsed(bytes);
  // A missing node or empty digest gives 0, a mark no signature here uses.
  const DerNode* digest = der::der_node_at_path(root, {1, 0, 2, 1, 0, 1, 1});
  return digest && !digest->content().empty() ? digest->content()[0] : 0;
}

TEST(Pkcs7Parse, AcceptsSignedDataOnly) {
  Bytes good = signature(1);
  auto root = parse_pkcs7(good);
  ASSERT_TRUE(root);
  // Parsing keeps the exact bytes, which later byte comparisons rely on.
  EXPECT_EQ(der::encode_der_node(*root), good);
  EXPECT_EQ(signed_data_of(*root), der::der_node_at_path(*root, {1, 0}));

  struct Case {
    Bytes input;
    std::string error;
  };
  auto seq = [](std::initializer_list<Bytes> parts) { return der::encode_der_sequence(parts); };
  const Bytes inner = seq({der::encode_der_small_integer(1)});
  // Refused in turn: one lone byte, a non-SignedData content type, a SET for the SEQUENCE, an
  // empty SEQUENCE, a type without wrapper, an empty wrapper and an empty OID.
  for (const Case& c : std::vector<Case>{
           {{0x30}, "解析 PKCS#7 DER: DER 数据过短"},
           {seq({der::encode_der_oid("1.2.840.113549.1.7.1"), der::encode_der_context(0, inner)}),
            "不是 PKCS#7 SignedData"},
           {der::encode_der_tlv(0x31, der::encode_der_oid("1.2.840.113549.1.7.2")),
            "不是 PKCS#7 SignedData"},
           {seq({}), "不是 PKCS#7 SignedData"},
           {seq({der::encode_der_oid("1.2.840.113549.1.7.2")}), "不是 PKCS#7 SignedData"},
           {seq({der::encode_der_oid("1.2.840.113549.1.7.2"), der::encode_der_tlv(0xA0, {})}),
            "不是 PKCS#7 SignedData"},
           {seq({der::encode_der_tlv(0x06, {}), der::encode_der_context(0, inner)}),
            "不是 PKCS#7 SignedData"},
       }) {
    auto r = parse_pkcs7(c.input);
    ASSERT_FALSE(r) << encoding::hex(c.input);
    EXPECT_EQ(r.error().text(), c.error) << encoding::hex(c.input);
  }
  // The wrapper's tag is not looked at.
  Bytes odd = seq({der::encode_der_oid("1.2.840.113549.1.7.2"), der::encode_der_tlv(0xA3, inner)});
  EXPECT_TRUE(parse_pkcs7(odd));
}

TEST(Pkcs7Signers, DepthFirstWithNestedSignersBeforeLaterSiblings) {
  DerNode root = parsed(signature(1));
  // A second top-level signer taken from another signature.
  DerNode other = parsed(signature(2));
  // The signer SET now holds two signers, marked 1 and 2.
  node_at(root, {1, 0, 4}).children.push_back(node_at(other, kTopSigner));
  add_nested(root, kTopSigner, signature(3));

  // The nested signer is reached through the [1] at child 6, attribute 0, the values SET at 1 and
  // value 0, then kTopSigner's path again, and is listed before the second top signer.
  auto signers = list_signer_infos(root);
  ASSERT_TRUE(signers);
  // The new [1] is the signer's seventh child (after version … signature).
  const std::vector<IndexPath> expected = {
      {1, 0, 4, 0}, {1, 0, 4, 0, 6, 0, 1, 0, 1, 0, 4, 0}, {1, 0, 4, 1}};
  EXPECT_EQ(*signers, expected);
  EXPECT_EQ(*primary_signer_info(*signers), expected[0]);
  EXPECT_EQ(primary_signer_info({}).error().text(), "没有主签名");
}

TEST(Pkcs7Signers, ListingErrors) {
  auto seq = [](std::initializer_list<Bytes> parts) { return der::encode_der_sequence(parts); };
  const Bytes signed_oid = der::encode_der_oid("1.2.840.113549.1.7.2");

  // No SET among the SignedData's children.
  DerNode no_set =
      *der::parse_der(seq({signed_oid, der::encode_der_context(0, seq({der::encode_der_null()}))}));
  EXPECT_EQ(list_signer_infos(no_set).error().text(), "SignedData 里找不到 signerInfos");

  DerNode not_signed = *der::parse_der(seq({der::encode_der_null()}));
  EXPECT_EQ(list_signer_infos(not_signed).error().text(), "不是 PKCS#7 SignedData");

  // A nested value of the wrong shape ends the listing instead of being walked into.
  for (const Bytes& bad : {der::encode_der_small_integer(5), seq({signed_oid})}) {
    DerNode root = parsed(signature(1));
    add_nested(root, kTopSigner, bad);
    // Both an INTEGER and a SEQUENCE holding only the SignedData OID stop the whole listing with
    // the nested error.
    auto r = list_signer_infos(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "嵌套签名里找不到 SignedData");
  }
}

TEST(Pkcs7Attributes, NestedValuesOfTheFirstUnsignedSetOnly) {
  DerNode root = parsed(signature(1));
  DerNode& signer = node_at(root, kTopSigner);
  EXPECT_TRUE(nested_signature_values(signer.children).empty());

  // The timestamp attribute takes index 0, so the nested attribute sits at index 1 and both nested
  // values share its SET.
  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidTimestampToken, der::encode_der_null()));
  add_nested(root, kTopSigner, signature(2));
  add_nested(root, kTopSigner, signature(3));
  // An attribute of the nested type whose values are not a SET is not a nested attribute.
  DerNode& attrs = signer.children.back();
  attrs.children.push_back(DerNode::constructed(
      0x30, {DerNode::primitive(0x06, der::encode_oid_arcs(kOidNestedSignature)),
             DerNode::constructed(0x30, {DerNode::primitive(0x05, {})})}));
  // A second [1] is never looked at.
  signer.children.push_back(attrs);

  // Entries are {signer child holding the [1], attribute, value}; the SEQUENCE-valued attribute
  // and the second [1] at child 7 are skipped.
  const std::vector<NestedSignatureValue> expected = {{6, 1, 0}, {6, 1, 1}};
  EXPECT_EQ(nested_signature_values(signer.children), expected);
}

TEST(Pkcs7Attributes, AddAppendsToTheSameAttributeAndLeavesBadValuesOut) {
  DerNode root = parsed(signature(1));
  DerNode& signer = node_at(root, kTopSigner);
  const std::size_t before = signer.children.size();
  const Bytes original = der::encode_der_node(root);

  // A value that is not DER is refused before any change, so the signature re-encodes unchanged.
  auto bad = add_unauthenticated_attribute(signer, kOidTimestampToken, Bytes{0x30, 0x05});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "解析未认证属性值: DER 长度 5 超出可用数据 2");
  EXPECT_EQ(der::encode_der_node(root), original);

  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidTimestampToken, Bytes{0x04, 0x01, 0xAA}));
  ASSERT_EQ(signer.children.size(), before + 1);
  const DerNode& attrs = signer.children.back();
  // 0x13 is 2 + 0x11 for the attribute, and 0x11 is 12 for the OID TLV plus 5 for the SET around
  // the 3-byte OCTET STRING.
  EXPECT_EQ(encoding::hex(der::encode_der_node(attrs)),
            "a113"
            "3011"
            "060a2b060104018237030301"
            "31030401aa");
  // A repeated OID appends to its SET after the first value, a new OID adds a second attribute to
  // the same [1]; reading through attrs expects no new signer child.
  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidTimestampToken, Bytes{0x04, 0x01, 0xBB}));
  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidCountersignature, Bytes{0x05, 0x00}));
  ASSERT_EQ(attrs.children.size(), 2u);
  EXPECT_EQ(attrs.children[0].children[1].children.size(), 2u);
  EXPECT_EQ(encoding::hex(der::encode_der_node(attrs.children[0].children[1])), "31060401aa0401bb");
  EXPECT_TRUE(attribute_has_oid(kOidCountersignature, attrs.children[1].children));
  // The untouched parts keep their bytes; the whole still parses as a signature.
  EXPECT_TRUE(parse_pkcs7(der::encode_der_node(root)));
}

TEST(Pkcs7Attributes, RemoveTakesEveryMatchAndKeepsTheSet) {
  DerNode root = parsed(signature(1));
  DerNode& signer = node_at(root, kTopSigner);
  remove_unauthenticated_attribute(signer.children, kOidNestedSignature);  // no [1]: nothing
  EXPECT_EQ(signer.children.size(), 6u);

  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidNestedSignature, der::encode_der_null()));
  ASSERT_TRUE(add_unauthenticated_attribute(signer, kOidTimestampToken, der::encode_der_null()));
  DerNode& attrs = signer.children.back();
  attrs.children.push_back(attrs.children[0]);           // a second attribute of the nested type
  attrs.children.push_back(DerNode::constructed(0x30));  // no children: never matches

  // Every attribute with the OID goes, both copies here, and the rest keep their order.
  remove_unauthenticated_attribute(signer.children, kOidNestedSignature);
  ASSERT_EQ(attrs.children.size(), 2u);
  EXPECT_TRUE(attribute_has_oid(kOidTimestampToken, attrs.children[0].children));
  EXPECT_TRUE(attrs.children[1].children.empty());

  // The [1] stays even when only the childless SEQUENCE is left, so the signer keeps 7 children.
  remove_unauthenticated_attribute(signer.children, kOidTimestampToken);
  EXPECT_EQ(attrs.children.size(), 1u);
  EXPECT_EQ(signer.children.size(), 7u);
  // A match needs an OID child with equal content.
  EXPECT_FALSE(attribute_has_oid(kOidTimestampToken, {}));
  EXPECT_FALSE(attribute_has_oid(kOidTimestampToken, {DerNode::primitive(0x06, {})}));
}

TEST(Pkcs7Nesting, RotateMovesOneEndToTheOther) {
  DerNode plain = parsed(signature(1));
  EXPECT_EQ(*rotate_nested_signatures(plain, true), false);

  DerNode one = parsed(signature(1));
  add_nested(one, kTopSigner, signature(2));
  EXPECT_EQ(*rotate_nested_signatures(one, true), false);

  struct Case {
    bool direction;
    std::vector<std::uint8_t> order;
  };
  // With stored marks [2, 3, 4], true moves the last to the front, [4, 2, 3], and false the first
  // to the end, [3, 4, 2].
  for (const Case& c : {Case{true, {4, 2, 3}}, Case{false, {3, 4, 2}}}) {
    DerNode root = parsed(signature(1));
    for (std::uint8_t m : {2, 3, 4}) add_nested(root, kTopSigner, signature(m));
    EXPECT_EQ(*rotate_nested_signatures(root, c.direction), true);
    std::vector<std::uint8_t> order;
    // Each path is the signer path plus the [1] child, the attribute, the values SET at child 1
    // and the value index.
    for (const auto& n : nested_signature_values(node_at(root, kTopSigner).children)) {
      order.push_back(mark_of(der::encode_der_node(
          node_at(root, {1, 0, 4, 0, n.attributes, n.attribute, 1, n.value}))));
    }
    EXPECT_EQ(order, c.order) << c.direction;
  }

  DerNode broken = *der::parse_der(der::encode_der_sequence({der::encode_der_null()}));
  EXPECT_EQ(rotate_nested_signatures(broken, true).error().text(), "不是 PKCS#7 SignedData");
}

TEST(Pkcs7Nesting, FlattenUndoesTheStoredOrderRecursively) {
  // Without nested signatures: one entry, the input bytes.
  Bytes plain = signature(1);
  auto single = flatten_signatures(parsed(plain));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front(), plain);

  // Stored order [C, A, B] (C appended last); A carries D nested inside it.
  DerNode a = parsed(signature(0xA));
  add_nested(a, kTopSigner, signature(0xD));
  const Bytes a_bytes = der::encode_der_node(a);
  DerNode root = parsed(plain);
  for (const Bytes& n : {signature(0xC), a_bytes, signature(0xB)}) add_nested(root, kTopSigner, n);

  // Expected: the primary, A followed directly by its own D, B, then C: the first stored value
  // moves to the end, as rotating with false does.
  auto flat = flatten_signatures(root);
  ASSERT_TRUE(flat);
  std::vector<std::uint8_t> marks;
  for (const Bytes& b : *flat) marks.push_back(mark_of(b));
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{1, 0xA, 0xD, 0xB, 0xC}));
  // The primary without its only attribute has no [1] at all: it is the plain signature again.
  EXPECT_EQ((*flat)[0], plain);
  EXPECT_EQ((*flat)[2], signature(0xD));
}

TEST(Pkcs7Nesting, FlattenKeepsOtherUnsignedAttributes) {
  Bytes plain = signature(1);
  DerNode root = parsed(plain);
  ASSERT_TRUE(add_unauthenticated_attribute(node_at(root, kTopSigner), kOidTimestampToken,
                                            der::encode_der_null()));
  const Bytes with_token = der::encode_der_node(root);
  // Only the nested attribute leaves the primary, so entry 0 equals the bytes saved before
  // nesting.
  add_nested(root, kTopSigner, signature(2));
  auto flat = flatten_signatures(root);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 2u);
  EXPECT_EQ((*flat)[0], with_token);
}

TEST(Pkcs7Nesting, FlattenReportsANestedValueThatIsNotASignature) {
  // Shaped enough for the listing (a SignedData-like SEQUENCE with an empty SET), wrong type.
  Bytes data_type = der::encode_der_sequence(
      {der::encode_der_oid("1.2.840.113549.1.7.1"),
       der::encode_der_context(0, der::encode_der_sequence({der::encode_der_empty_set()}))});
  DerNode root = parsed(signature(1));
  add_nested(root, kTopSigner, data_type);
  // The listing accepts this value, but flattening parses it as PKCS#7 and prefixes parse_pkcs7's
  // message.
  auto flat = flatten_signatures(root);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().text(), "嵌套签名不是合法的 PKCS#7: 不是 PKCS#7 SignedData");
}

}  // namespace
}  // namespace tarvok
