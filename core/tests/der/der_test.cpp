/*
 * Checks the DER reader, writer and OID helpers against fixed byte strings. It covers
 * definite-length headers at each form boundary, small integers and fixed elements, OIDs both
 * ways, and reader errors with their nested context. It also checks how stored length octets are
 * kept or replaced when a parsed tree is edited and re-encoded. Most tests parse bytes with
 * parse_der or read_der_node, write them back with encode_der_node, and compare the output with
 * the input. Other tests check that parsed nodes view one owned copy of the input and that the
 * nesting limit stops deep input.
 */
#include "formats/der.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace tarvok::der {
namespace {

// Spaces are dropped first so inputs can group bytes by element. A bad string fails the current
// test but still yields empty bytes, so the test goes on.
Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto bytes = encoding::from_hex(compact);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? *bytes : Bytes{};
}

// Comparing hex text rather than raw bytes makes a failing expectation print readable bytes.
std::string to_hex(ByteView bytes) {
  return encoding::hex(bytes);
}

// Up to 127 the length fits one octet. 128 to 255 take 0x81 plus one octet, up to 65535 take 0x82
// plus two, and 65536 takes 0x83 plus three.
TEST(DerWriter, DefiniteLengthsAtTheFormBoundaries) {
  struct Case {
    std::size_t content;
    std::string header;
  };
  for (const Case& c : std::vector<Case>{{0, "0400"},
                                         {127, "047f"},
                                         {128, "048180"},
                                         {255, "0481ff"},
                                         {256, "04820100"},
                                         {300, "0482012c"},
                                         {65536, "0483010000"}}) {
    // The content value is filler; only the header is compared.
    Bytes content(c.content, 0xAB);
    Bytes tlv = encode_der_tlv(0x04, content);
    // The header is half as long as its hex text, so 300 content bytes give 4 header bytes and 304
    // in all.
    ASSERT_EQ(tlv.size(), c.header.size() / 2 + c.content) << c.content;
    EXPECT_EQ(to_hex(ByteView(tlv).first(c.header.size() / 2)), c.header) << c.content;
  }
}

TEST(DerWriter, SmallIntegersNullSetAndContext) {
  struct Case {
    std::uint8_t value;
    std::string der;
  };
  // INTEGER content is signed two's complement, so 128 to 255 need a leading 00 to keep the sign
  // bit clear: 127 is 02 01 7f but 128 is 02 02 00 80.
  for (const Case& c : std::vector<Case>{{0, "020100"},
                                         {1, "020101"},
                                         {127, "02017f"},
                                         {128, "02020080"},
                                         {200, "020200c8"},
                                         {255, "020200ff"}}) {
    EXPECT_EQ(to_hex(encode_der_small_integer(c.value)), c.der) << int(c.value);
  }
  EXPECT_EQ(to_hex(encode_der_null()), "0500");
  EXPECT_EQ(to_hex(encode_der_empty_set()), "3100");
  // Context number 2, constructed, gives tag byte a2 wrapping the two-byte NULL, hence length 02.
  EXPECT_EQ(to_hex(encode_der_context(2, encode_der_null())), "a2020500");
  EXPECT_EQ(to_hex(encode_der_octet_string(hex("0102"))), "04020102");
  // The two literals join to 30 05, then 05 00 and 02 01 01.
  EXPECT_EQ(to_hex(encode_der_sequence({encode_der_null(), encode_der_small_integer(1)})),
            "3005050002010"
            "1");
}

TEST(DerWriter, SpcLinkFileIsTheObsoleteBmpString) {
  // a2 1e wraps 30 bytes, of which 80 1c carries 28 content bytes, so the whole element is 2 + 2 +
  // 28 = 32 bytes.
  Bytes link = encode_spc_link_file();
  ASSERT_EQ(link.size(), 32u);
  EXPECT_EQ(to_hex(ByteView(link).first(4)), "a21e801c");
  EXPECT_EQ(to_hex(ByteView(link).subspan(4)),
            "003c003c003c004f00620073006f006c006500740065003e003e003e");
}

TEST(DerOid, EncodesAndDecodesArcs) {
  struct Case {
    std::string text;
    std::string der;
  };
  // Cases cover multi-byte arcs such as 311 and 840, an arc of exactly 128 (81 00), and the
  // first-two-arc fold. For example, 2.999 folds to 40*2+999 = 1079, written 88 37, and 0.39 folds
  // to 39, the single byte 27.
  for (const Case& c : std::vector<Case>{{"1.3.6.1.4.1.311.2.1.15", "060a2b06010401823702010f"},
                                         {"1.2.840.113549.1.7.2", "06092a864886f70d010702"},
                                         {"2.16.840.1.101.3.4.2.1", "0609608648016503040201"},
                                         {"1.2.0.128", "06042a008100"},
                                         {"2.999.3", "0603883703"},
                                         {"0.39", "060127"}}) {
    Bytes der = encode_der_oid(c.text);
    EXPECT_EQ(to_hex(der), c.der) << c.text;
    // Each encoding is parsed back and decoded to the same text, and oid_equals must agree with
    // that text.
    auto node = parse_der(der);
    ASSERT_TRUE(node) << c.text;
    auto text = decode_oid(*node);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    EXPECT_TRUE(oid_equals(*node, c.text));
  }
  // encode_oid_arcs gives only the content octets, without the 06 tag and length. It also accepts
  // a plus sign before each arc.
  EXPECT_EQ(to_hex(encode_oid_arcs("+1.+2.840")), "2a8648");
}

TEST(DerOid, MalformedTextIsAProgrammingError) {
  // Empty text, one arc, an empty arc, a non-digit, a minus sign and an arc of 2^64, one past the
  // 64-bit range, each throw instead of returning an error.
  for (std::string_view text : {"", "1", "1..2", "1.2.x", "1.-2", "1.2.18446744073709551616"}) {
    EXPECT_THROW(encode_oid_arcs(text), std::invalid_argument) << text;
  }
}

TEST(DerOid, DecodeEdgeCasesAndErrors) {
  // A last byte with its continuation bit set and no end byte adds no arc here, so 2a 86 reads as
  // 1.2.
  EXPECT_EQ(*decode_oid(DerNode::primitive(0x06, hex("2a86"))), "1.2");
  EXPECT_EQ(*decode_oid(DerNode::primitive(0x06, hex("2a864886f70d01010b"))),
            "1.2.840.113549.1.1.11");
  // Each refusal has its own text, and the tag is shown in hex, including for a constructed node.
  EXPECT_EQ(decode_oid(DerNode::primitive(0x04, hex("2a"))).error().text(), "不是 OID（tag=0x04）");
  EXPECT_EQ(decode_oid(DerNode::constructed(0x30)).error().text(), "不是 OID（tag=0x30）");
  EXPECT_EQ(decode_oid(DerNode::primitive(0x06, {})).error().text(), "OID 内容为空");
  // A non-OID node gives false rather than an error.
  EXPECT_FALSE(oid_equals(DerNode::primitive(0x04, hex("2a")), "1.2"));
}

TEST(DerReader, ReadsTreeAndIgnoresTrailingBytes) {
  // 30 03 spans the INTEGER 02 01 05; the two FF bytes after it lie outside the element and are
  // ignored.
  auto node = parse_der(hex("30 03 02 01 05 FF FF"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->tag, 0x30);
  ASSERT_EQ(node->children.size(), 1u);
  EXPECT_EQ(node->children[0].tag, 0x02);
  EXPECT_EQ(to_hex(node->children[0].content()), "05");
  // length_octets is the length field as read, here the single byte 03.
  EXPECT_EQ(to_hex(node->length_octets()), "03");

  // consumed counts 2 header bytes plus 3 content bytes, 5, leaving the 2 trailing bytes unread.
  auto read = read_der_node(hex("30 03 02 01 05 FF FF"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->consumed, 5u);

  // An empty SEQUENCE parses with no children and writes back as 30 00.
  auto empty = parse_der(hex("30 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->children.empty());
  EXPECT_EQ(to_hex(encode_der_node(*empty)), "3000");
}

TEST(DerReader, Errors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Cases cover no input, a lone tag, the indefinite marker 80, five length octets (85), the
  // reserved FF, a cut-off long form, and lengths past the end. Child failures are prefixed with
  // the parent's tag and the child's offset inside the parent's content, once per nesting level,
  // as in the last case three levels down.
  for (const Case& c : std::vector<Case>{
           {"", "DER 数据过短"},
           {"30", "DER 数据过短"},
           {"30 80 00 00", "不支持不定长 DER"},
           {"04 85 00 00 00 00 01 00", "DER 长度字段非法"},
           {"04 FF 00", "DER 长度字段非法"},
           {"04 82 01", "DER 长度字段非法"},
           {"04 05 01 02", "DER 长度 5 超出可用数据 4"},
           {"04 84 FF FF FF FF 00", "DER 长度 4294967295 超出可用数据 7"},
           {"30 04 02 03 01 02", "解析 0x30 的子节点（偏移 0）: DER 长度 3 超出可用数据 4"},
           {"30 05 02 03 01 02", "DER 长度 5 超出可用数据 6"},
           {"30 03 05 00 02", "解析 0x30 的子节点（偏移 2）: DER 数据过短"},
           {"30 06 A0 04 30 02 02 05",
            "解析 0x30 的子节点（偏移 0）: 解析 0xa0 的子节点（偏移 0）: 解析 0x30 的子节点（偏移 "
            "0）: "
            "DER 长度 5 超出可用数据 2"},
       }) {
    auto node = parse_der(hex(c.input));
    ASSERT_FALSE(node) << c.input;
    EXPECT_EQ(node.error().text(), c.error) << c.input;
  }
}

// Long forms that a shorter form could hold are accepted, and their stored octets are written
// back, so each input re-encodes byte for byte. The last case nests such an empty OCTET STRING in
// such a SET.
TEST(DerReader, AcceptsNonMinimalLengthsAndWritesThemBack) {
  for (std::string input :
       {"30 82 00 05 02 03 01 02 03", "04 81 02 AA BB", "30 84 00 00 00 00", "31 81 03 04 81 00"}) {
    Bytes bytes = hex(input);
    auto node = parse_der(bytes);
    ASSERT_TRUE(node) << input;
    EXPECT_EQ(encode_der_node(*node), bytes) << input;
  }
}

TEST(DerEncoder, EditedContentGetsMinimalLengthsOnTheWayUp) {
  // The outer SEQUENCE stores a four-octet length for 7 bytes, and its child a two-octet length
  // for 3.
  auto root = parse_der(hex("30 84 00 00 00 07 30 82 00 03 02 01 05"));
  ASSERT_TRUE(root);
  // The grown child gets a minimal length; its parent's odd length octets still describe the
  // unchanged total and stay.
  DerNode first = *root;
  // The child grows from 3 to 5 content bytes, so its whole element is 2 + 5 = 7 bytes, the same 7
  // the outer length states.
  first.children[0].children.push_back(DerNode::primitive(0x05, {}));
  EXPECT_EQ(to_hex(encode_der_node(first)),
            "308400000007"
            "3005"
            "020105"
            "0500");
  // Grow further and both lengths on the way up change.
  root->children[0].children.push_back(DerNode::primitive(0x04, hex("AA")));
  EXPECT_EQ(to_hex(encode_der_node(*root)),
            "3008"
            "3006"
            "020105"
            "0401aa");

  // A shrunk primitive keeps nothing of its old long form.
  auto seq = parse_der(hex("30 82 00 05 04 81 02 AA BB"));
  ASSERT_TRUE(seq);
  // Content shrinks from 2 bytes to 1, so 04 81 02 becomes 04 01 and the outer 82 00 05 becomes
  // 03.
  seq->children[0].set_content(hex("CC"));
  EXPECT_EQ(to_hex(encode_der_node(*seq)),
            "3003"
            "0401cc");

  // Built nodes always get minimal lengths, also past 127 bytes.
  DerNode built = DerNode::constructed(0x30, {DerNode::primitive(0x04, Bytes(200, 1))});
  Bytes encoded = encode_der_node(built);
  EXPECT_EQ(to_hex(ByteView(encoded).first(6)), "3081cb0481c8");
  EXPECT_EQ(encoded.size(), 3u + 3u + 200u);
}

TEST(DerEncoder, StoredLengthOctetsSurviveAnEditOfTheSameLength) {
  auto node = parse_der(hex("04 81 02 AA BB"));
  ASSERT_TRUE(node);
  // The stored 81 02 still describes the new 2-byte content, so it is reused. Once cleared, the
  // minimal 02 is written.
  node->set_content(hex("CCDD"));
  EXPECT_EQ(to_hex(encode_der_node(*node)), "048102ccdd");
  node->clear_length_octets();
  EXPECT_EQ(to_hex(encode_der_node(*node)), "0402ccdd");
}

TEST(DerEncoder, StaleLengthOctetsAreNotReusedForAnotherLength) {
  // Same octet count, different value: the stored 81 05 must not survive a content of 4 bytes.
  auto node = parse_der(hex("04 81 05 01 02 03 04 05"));
  ASSERT_TRUE(node);
  // Four bytes fit the short form, giving 04 04.
  node->set_content(hex("01020304"));
  EXPECT_EQ(to_hex(encode_der_node(*node)), "040401020304");
}

TEST(DerReader, NestingLimitStopsDeepInput) {
  // 256 levels are fine, 257 are refused with the reader's own error; far deeper input must not
  // exhaust the stack.
  auto nest = [](std::size_t depth) {
    Bytes out = {0x05, 0x00};
    for (std::size_t i = 1; i < depth; ++i) {
      Bytes wrapped = encode_der_tlv(0x30, out);
      // Swapping hands the wrapped bytes to out without copying them again.
      out.swap(wrapped);
    }
    return out;
  };
  auto ok = parse_der(nest(kMaxNestingDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(encode_der_node(*ok), nest(kMaxNestingDepth));

  auto deep = parse_der(nest(kMaxNestingDepth + 1));
  ASSERT_FALSE(deep);
  // root() is compared rather than text(), which carries one child prefix per level as in the
  // Errors cases.
  EXPECT_EQ(deep.error().root(), "DER nesting deeper than 256 levels");

  // Hostile: a megabyte of 30 80-style headers with short lengths all claiming "the rest".
  Bytes hostile;
  // Each header is 30 84 plus a big-endian length equal to the bytes of all later headers, 6 each,
  // so every header is a valid SEQUENCE holding the next. That makes 200000 levels in 1.2 MB,
  // which must be refused at the limit.
  for (int i = 0; i < 200000; ++i) {
    hostile.push_back(0x30);
    hostile.push_back(0x84);
    const std::uint32_t rest = static_cast<std::uint32_t>((200000 - i - 1) * 6);
    // s runs 24, 16, 8, 0, writing the length most significant byte first.
    for (int s = 24; s >= 0; s -= 8) hostile.push_back(static_cast<std::uint8_t>(rest >> s));
  }
  auto refused = parse_der(hostile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root(), "DER nesting deeper than 256 levels");
}

TEST(DerTree, ChildByTagAndPaths) {
  // A SEQUENCE holds INTEGER 1 and an a0 element wrapping a SET with one OCTET STRING 07. Path {1,
  // 0, 0} therefore goes a0, then the SET, then the octet string.
  auto root = parse_der(hex("30 0A 02 01 01 A0 05 31 03 04 01 07"));
  ASSERT_TRUE(root);
  // Only direct children are searched, so the SET nested under a0 is not found by tag 0x31.
  const DerNode* a0 = der_child_by_tag(root->children, 0xA0);
  ASSERT_NE(a0, nullptr);
  EXPECT_EQ(a0, &root->children[1]);
  EXPECT_EQ(der_child_by_tag(root->children, 0x31), nullptr);

  // An empty path gives the root itself. A path that passes a node's last child or steps into a
  // primitive gives nullptr.
  EXPECT_EQ(der_node_at_path(*root, {}), &*root);
  const DerNode* leaf = der_node_at_path(*root, {1, 0, 0});
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(to_hex(leaf->content()), "07");
  EXPECT_EQ(der_node_at_path(*root, {1, 0, 1}), nullptr);
  EXPECT_EQ(der_node_at_path(*root, {0, 0}), nullptr);
  EXPECT_EQ(der_node_at_path(*root, {5}), nullptr);
}

TEST(DerTree, NodesViewTheOneParsedBufferInsteadOfCopying) {
  // 200 levels around a 64 KiB leaf: copying each level's content would move ~13 MB; views
  // point into the buffer the root was read from.
  Bytes bytes = encode_der_tlv(0x04, Bytes(65536, 0x5A));
  for (int i = 0; i < 200; ++i) bytes = encode_der_tlv(0x30, bytes);
  auto root = parse_der(bytes);
  ASSERT_TRUE(root);
  // The root's content starts after its tag byte and length octets, so stepping back 1 plus the
  // length-octet count gives the start of the parsed buffer.
  const std::uint8_t* base = root->content().data() - 1 - root->length_octets().size();
  const DerNode* node = &*root;
  std::size_t offset = 0;
  while (!node->children.empty()) {
    // Each level's header is 1 tag byte plus its length octets. Adding it moves offset to the
    // child's tag, and the child's length octets start one byte later.
    offset += 1 + node->length_octets().size();
    node = &node->children[0];
    ASSERT_EQ(node->length_octets().data(), base + offset + 1);
  }
  // The leaf's content must be the last 65536 bytes of the same buffer.
  EXPECT_EQ(node->content().data(), base + bytes.size() - 65536);
  EXPECT_EQ(encode_der_node(*root), bytes);
}

TEST(DerTree, CopiesAreIndependentAndOutliveTheSource) {
  Bytes bytes = hex("30 06 04 01 AA 04 01 BB");
  DerNode copy;
  {
    auto root = parse_der(bytes);
    ASSERT_TRUE(root);
    // The copy must not follow later edits: root's first child is changed and its second dropped,
    // yet copy still encodes both originals.
    copy = *root;
    root->children[0].set_content(hex("CC"));
    root->children.pop_back();
    EXPECT_EQ(to_hex(encode_der_node(*root)), "30030401cc");
  }
  bytes.assign(bytes.size(), 0);  // the parse took its own copy of the input
  EXPECT_EQ(to_hex(encode_der_node(copy)),
            "3006"
            "0401aa"
            "0401bb");
}

}  // namespace
}  // namespace tarvok::der
