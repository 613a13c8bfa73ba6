/*
 * Builds, parses and re-encodes DER data. The encode_der_* functions produce tag-length-value
 * bytes directly. Reader parses bytes into a DerNode tree whose nodes hold offsets into one shared
 * buffer rather than copies. Encoder turns a possibly edited tree back into bytes in two passes,
 * keeping each node's original length octets while they still fit its content. decode_oid and the
 * lookup helpers read values out of a parsed tree.
 */
#include "formats/der.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvok::der {

// set_content gives the node a buffer of its own.
DerNode DerNode::primitive(std::uint8_t tag, Bytes content) {
  DerNode node;
  node.tag = tag;
  node.set_content(std::move(content));
  return node;
}

// Only tag and children are set; the encoder measures the content from the children.
DerNode DerNode::constructed(std::uint8_t tag, std::vector<DerNode> children) {
  DerNode node;
  node.tag = tag;
  node.children = std::move(children);
  return node;
}

// Replaces the node's buffer with a new one holding the old length octets followed by the content.
// Other nodes sharing the old buffer are unaffected.
void DerNode::set_content(Bytes content) {
  // The stored length octets stay: the encoder keeps them when they still describe the new
  // content, as it does for an untouched node.
  const ByteView length = length_octets();
  auto storage = std::make_shared<Bytes>();
  storage->reserve(length.size() + content.size());
  storage->insert(storage->end(), length.begin(), length.end());
  storage->insert(storage->end(), content.begin(), content.end());
  // Offsets now index the new buffer: length octets at 0, content right after them. length_size_
  // is not changed here.
  length_offset_ = 0;
  content_offset_ = length.size();
  content_size_ = content.size();
  storage_ = std::move(storage);
}

// ---- writer ----

Bytes encode_der_length(std::size_t length) {
  // Short form below 0x80. Otherwise 0x80 plus the byte count, then the length big-endian without
  // leading zeros, so 300 becomes 0x82 0x01 0x2C.
  if (length < 0x80) return {static_cast<std::uint8_t>(length)};
  std::uint8_t be[sizeof(std::size_t)];
  std::size_t n = 0;
  for (std::size_t v = length; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xFF);
  Bytes out;
  out.reserve(n + 1);
  out.push_back(static_cast<std::uint8_t>(0x80 + n));
  while (n > 0) out.push_back(be[--n]);
  return out;
}

// Writes a single tag byte.
Bytes encode_der_tlv(std::uint8_t tag, ByteView content) {
  Bytes length = encode_der_length(content.size());
  Bytes out;
  out.reserve(1 + length.size() + content.size());
  out.push_back(tag);
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Converts dotted text to OID content: the first two arcs combine as 40 * first + second, and each
// value is written base-128, most significant group first, with the high bit set on all but its
// last byte. "1.2.840" gives 0x2A, 0x86 0x48. Errors are thrown as std::invalid_argument.
Bytes encode_oid_arcs(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    std::string_view piece =
        dotted.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // std::from_chars rejects a leading '+', so one is stripped. An empty arc, or any other
    // non-digit, throws.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size())
      throw std::invalid_argument(fmt::format("malformed OID text \"{}\"", dotted));
    arcs.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) throw std::invalid_argument(fmt::format("OID \"{}\" has one arc", dotted));

  std::vector<std::uint64_t> subs;
  subs.push_back(40 * arcs[0] + arcs[1]);
  subs.insert(subs.end(), arcs.begin() + 2, arcs.end());

  Bytes out;
  for (std::uint64_t sub : subs) {
    // Ten 7-bit groups cover any 64-bit value.
    std::uint8_t groups[10];
    std::size_t n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(sub & 0x7F);
      sub >>= 7;
    } while (sub != 0);
    while (n > 0) {
      --n;
      out.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0x00)));
    }
  }
  return out;
}

Bytes encode_der_oid(std::string_view dotted) {
  return encode_der_tlv(kTagOid, encode_oid_arcs(dotted));
}

Bytes encode_der_context(std::uint8_t n, ByteView part) {
  return encode_der_tlv(static_cast<std::uint8_t>(kTagContext0 + n), part);
}

Bytes encode_der_sequence(std::span<const Bytes> parts) {
  Bytes content;
  for (const Bytes& part : parts) content.insert(content.end(), part.begin(), part.end());
  return encode_der_tlv(kTagSequence, content);
}

Bytes encode_der_sequence(std::initializer_list<Bytes> parts) {
  return encode_der_sequence(std::span<const Bytes>(parts.begin(), parts.size()));
}

Bytes encode_der_small_integer(std::uint8_t value) {
  // The leading zero keeps values from 0x80 up positive: 200 encodes as 02 02 00 C8.
  if (value >= 0x80) return {kTagInteger, 0x02, 0x00, value};
  return {kTagInteger, 0x01, value};
}

Bytes encode_der_empty_set() {
  return {kTagSet, 0x00};
}

Bytes encode_der_octet_string(ByteView data) {
  return encode_der_tlv(kTagOctetString, data);
}

Bytes encode_der_null() {
  return {kTagNull, 0x00};
}

// Encodes the text as two-byte big-endian characters, inside a primitive context tag 0, inside a
// constructed context tag 2.
Bytes encode_spc_link_file() {
  Bytes bmp;
  for (char c : std::string_view("<<<Obsolete>>>")) {
    bmp.push_back(0x00);
    bmp.push_back(static_cast<std::uint8_t>(c));
  }
  return encode_der_tlv(0xA2, encode_der_tlv(0x80, bmp));
}

// ---- reader ----

// Reads over one shared buffer; nodes keep offsets into it instead of copies.
struct Reader {
  std::shared_ptr<const Bytes> storage;

  // Parses one element within [begin, end) of storage, with depth counted from 1 at the top.
  // Returns the node and the bytes it used.
  Result<ReadNode> read(std::size_t begin, std::size_t end, std::size_t depth) const {
    if (depth > kMaxNestingDepth)
      return fail(fmt::format("DER nesting deeper than {} levels", kMaxNestingDepth));
    const std::uint8_t* p = storage->data() + begin;
    const std::size_t len = end - begin;
    // Needs at least the tag byte and the first length byte.
    if (len < 2) return fail("DER 数据过短");

    std::size_t header = 0;
    std::size_t content_length = 0;
    // Short form below 0x80. The indefinite form 0x80 is refused. 0x81 to 0x84 give one to four
    // big-endian length bytes, and anything larger is refused.
    if (p[1] < 0x80) {
      content_length = p[1];
      header = 2;
    } else if (p[1] == 0x80) {
      return fail("不支持不定长 DER");
    } else if (p[1] <= 0x84) {
      const std::size_t n = p[1] - 0x80u;
      if (len < n + 2) return fail("DER 长度字段非法");
      for (std::size_t i = 0; i < n; ++i) content_length = (content_length << 8) | p[2 + i];
      header = n + 2;
    } else {
      return fail("DER 长度字段非法");
    }
    // Guards header + content_length against overflow before the bounds check.
    if (content_length > std::numeric_limits<std::size_t>::max() - header)
      return fail("DER 长度溢出");
    const std::size_t total = header + content_length;
    if (total > len) return fail(fmt::format("DER 长度 {} 超出可用数据 {}", content_length, len));

    ReadNode out;
    DerNode& node = out.node;
    node.tag = p[0];
    node.storage_ = storage;
    // Offsets point into the shared buffer. The length octets start after the one tag byte, and
    // length_size_ counts them without the tag.
    node.length_offset_ = begin + 1;
    node.length_size_ = header - 1;
    node.content_offset_ = begin + header;
    node.content_size_ = content_length;
    out.consumed = total;

    // Children are read one after another, each bounded by the parent's content end. No child can
    // overrun, so the loop ends exactly at content_length.
    if (node.is_constructed()) {
      const std::size_t content_begin = begin + header;
      std::size_t offset = 0;
      while (offset < content_length) {
        auto child = read(content_begin + offset, content_begin + content_length, depth + 1);
        if (!child) {
          return fail(
              std::move(child.error())
                  .context(fmt::format("解析 {:#04x} 的子节点（偏移 {}）", node.tag, offset)));
        }
        offset += child->consumed;
        node.children.push_back(std::move(child->node));
      }
    }
    return out;
  }
};

// Copies the bytes and also returns consumed, so callers can see where the first element ends.
Result<ReadNode> read_der_node(ByteView bytes) {
  Reader reader{std::make_shared<const Bytes>(bytes.begin(), bytes.end())};
  return reader.read(0, bytes.size(), 1);
}

// Shares the caller's buffer without copying; every node keeps a reference to it.
Result<DerNode> parse_der(std::shared_ptr<const Bytes> bytes) {
  Reader reader{std::move(bytes)};
  TRY_ASSIGN(ReadNode read, reader.read(0, reader.storage->size(), 1));
  return std::move(read.node);
}

Result<DerNode> parse_der(ByteView bytes) {
  return parse_der(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

// ---- encoder ----

namespace {

// True only when the octets encode exactly length in short or long form. Non-minimal octets such
// as 0x81 0x05 for 5 still count, so read bytes survive a re-encode unchanged. Values too wide for
// 64 bits give false.
bool length_octets_describe(ByteView octets, std::size_t length) {
  if (octets.empty()) return false;
  if (octets[0] < 0x80) return octets.size() == 1 && octets[0] == length;
  const std::size_t n = octets[0] - 0x80u;
  if (n < 1 || octets.size() != n + 1) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return false;
    value = (value << 8) | octets[i];
  }
  return value == length;
}

// Two passes so that every byte is written once: sizes bottom-up, then bytes top-down.
struct Encoder {
  struct Size {
    std::size_t content = 0;
    bool reuse_length = false;
    std::size_t length_octets = 0;
  };
  // measure fills this in pre-order and write consumes it in the same order. write must follow
  // measure on the same unchanged tree.
  std::vector<Size> sizes;  // in pre-order

  // Returns the node's encoded size: one tag byte, the length octets, and the content. For a
  // constructed node the content is the sum of its children's sizes.
  std::size_t measure(const DerNode& node) {
    const std::size_t index = sizes.size();
    sizes.emplace_back();
    std::size_t content = 0;
    if (node.is_constructed()) {
      for (const DerNode& child : node.children) content += measure(child);
    } else {
      content = node.content().size();
    }
    // Indexed again after the recursion, which may have reallocated sizes.
    Size& s = sizes[index];
    s.content = content;
    s.reuse_length = length_octets_describe(node.length_octets(), content);
    s.length_octets =
        s.reuse_length ? node.length_octets().size() : encode_der_length(content).size();
    return 1 + s.length_octets + content;
  }

  std::size_t next = 0;
  void write(const DerNode& node, Bytes& out) {
    const Size& s = sizes[next++];
    out.push_back(node.tag);
    if (s.reuse_length) {
      out.insert(out.end(), node.length_octets().begin(), node.length_octets().end());
    } else {
      Bytes length = encode_der_length(s.content);
      out.insert(out.end(), length.begin(), length.end());
    }
    if (node.is_constructed()) {
      for (const DerNode& child : node.children) write(child, out);
    } else {
      out.insert(out.end(), node.content().begin(), node.content().end());
    }
  }
};

}  // namespace

// The measured total lets out be allocated once.
Bytes encode_der_node(const DerNode& node) {
  Encoder encoder;
  const std::size_t total = encoder.measure(node);
  Bytes out;
  out.reserve(total);
  encoder.write(node, out);
  return out;
}

// Reads base-128 values and splits the first into two arcs: below 40 gives 0, below 80 gives 1,
// otherwise 2. 0x2A 0x86 0x48 gives "1.2.840". A trailing byte with its high bit set is dropped,
// so content of only such bytes gives an empty string.
Result<std::string> decode_oid(const DerNode& node) {
  if (node.tag != kTagOid) return fail(fmt::format("不是 OID（tag={:#04x}）", node.tag));
  ByteView content = node.content();
  if (content.empty()) return fail("OID 内容为空");

  std::vector<std::uint64_t> subs;
  std::uint64_t acc = 0;
  for (std::uint8_t b : content) {
    acc = (acc << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      subs.push_back(acc);
      acc = 0;
    }
  }
  if (subs.empty()) return std::string();

  std::string out;
  const std::uint64_t first = subs[0];
  if (first < 40) {
    out = fmt::format("0.{}", first);
  } else if (first < 80) {
    out = fmt::format("1.{}", first - 40);
  } else {
    out = fmt::format("2.{}", first - 80);
  }
  for (std::size_t i = 1; i < subs.size(); ++i)
    fmt::format_to(std::back_inserter(out), ".{}", subs[i]);
  return out;
}

// False both for a node that does not decode and for different text; the comparison is on text.
bool oid_equals(const DerNode& node, std::string_view dotted) {
  auto text = decode_oid(node);
  return text && *text == dotted;
}

// First node with the tag, or nullptr.
const DerNode* der_child_by_tag(const std::vector<DerNode>& nodes, std::uint8_t tag) {
  for (const DerNode& node : nodes)
    if (node.tag == tag) return &node;
  return nullptr;
}

DerNode* der_child_by_tag(std::vector<DerNode>& nodes, std::uint8_t tag) {
  for (DerNode& node : nodes)
    if (node.tag == tag) return &node;
  return nullptr;
}

// An empty path returns root itself. nullptr comes back as soon as child() returns none.
const DerNode* der_node_at_path(const DerNode& root, const IndexPath& path) {
  const DerNode* node = &root;
  for (std::size_t index : path) {
    node = node->child(index);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Reuses the const walk; root is non-const here, so casting the result back is consistent with it.
DerNode* der_node_at_path(DerNode& root, const IndexPath& path) {
  return const_cast<DerNode*>(der_node_at_path(static_cast<const DerNode&>(root), path));
}

}  // namespace tarvok::der
