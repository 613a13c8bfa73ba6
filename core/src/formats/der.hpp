#pragma once

// The small DER layer: a writer of the few element kinds our templates need, a reader into a tree
// of DerNode, and an encoder that writes an untouched tree back byte for byte. Definite lengths
// and one-byte tags only.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok::der {

inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagSet = 0x31;
inline constexpr std::uint8_t kTagContext0 = 0xA0;
inline constexpr std::uint8_t kTagContext1 = 0xA1;
inline constexpr std::uint8_t kConstructedBit = 0x20;

// Deeper input than this is refused; it only comes from hostile or broken files.
inline constexpr std::size_t kMaxNestingDepth = 256;

// One DER element. Parsed nodes view their length octets and content inside the one buffer that
// was parsed (shared, immutable), so a parse copies the input once and copies of a tree share it.
// Nodes built or edited by callers keep their own content.
class DerNode {
 public:
  DerNode() = default;

  // A node with no stored length octets; the encoder gives it a minimal length.
  static DerNode primitive(std::uint8_t tag, Bytes content);
  static DerNode constructed(std::uint8_t tag, std::vector<DerNode> children = {});

  std::uint8_t tag = 0;
  // For a constructed node the elements of its content, in order; empty for a primitive node.
  std::vector<DerNode> children;

  bool is_constructed() const { return (tag & kConstructedBit) != 0; }

  // The length octets exactly as read; empty for a node built by the system.
  ByteView length_octets() const { return view(length_offset_, length_size_); }
  // The content octets as read (or as set). For a constructed node they go stale once its
  // children are edited; the encoder never uses them.
  ByteView content() const { return view(content_offset_, content_size_); }

  // Replaces the content; stored length octets are kept and reused only while they still fit.
  void set_content(Bytes content);
  // Forgets the stored length octets, so that the encoder writes a minimal length.
  void clear_length_octets() { length_size_ = 0; }

  // Child i, or null when there is no such child.
  const DerNode* child(std::size_t i) const { return i < children.size() ? &children[i] : nullptr; }
  DerNode* child(std::size_t i) { return i < children.size() ? &children[i] : nullptr; }

 private:
  friend struct Reader;

  ByteView view(std::size_t offset, std::size_t size) const {
    if (size == 0) return {};
    return ByteView(storage_->data() + offset, size);
  }

  std::shared_ptr<const Bytes> storage_;
  std::size_t length_offset_ = 0;
  std::size_t length_size_ = 0;
  std::size_t content_offset_ = 0;
  std::size_t content_size_ = 0;
};

using IndexPath = std::vector<std::size_t>;

// ---- writer: every function returns a complete element and cannot fail ----

// Definite length octets for a content length (short form below 128, else minimal long form).
Bytes encode_der_length(std::size_t length);
Bytes encode_der_tlv(std::uint8_t tag, ByteView content);
Bytes encode_der_oid(std::string_view dotted);
// Content octets of an OBJECT IDENTIFIER. The texts are fixed OIDs of our own code; a malformed
// one is a bug of the caller and throws std::invalid_argument.
Bytes encode_oid_arcs(std::string_view dotted);
// The constructed context tag [n] around exactly one element (n below 31).
Bytes encode_der_context(std::uint8_t n, ByteView part);
Bytes encode_der_sequence(std::span<const Bytes> parts);
Bytes encode_der_sequence(std::initializer_list<Bytes> parts);
Bytes encode_der_small_integer(std::uint8_t value);
Bytes encode_der_empty_set();
Bytes encode_der_octet_string(ByteView data);
Bytes encode_der_null();
// SpcLink file choice: [2] { [0] IMPLICIT BMPString "<<<Obsolete>>>" }.
Bytes encode_spc_link_file();

// ---- reader ----

struct ReadNode {
  DerNode node;
  std::size_t consumed = 0;
};

// Reads the first element; bytes after it are ignored.
Result<DerNode> parse_der(ByteView bytes);
// Same, taking over a buffer the caller no longer needs (no copy).
Result<DerNode> parse_der(std::shared_ptr<const Bytes> bytes);
// Reads one element starting at the first byte and tells how many bytes it took.
Result<ReadNode> read_der_node(ByteView bytes);

// ---- tree operations ----

// Writes the stored length octets back where they still describe the content, else minimal ones.
Bytes encode_der_node(const DerNode& node);
Result<std::string> decode_oid(const DerNode& node);
// Whether the node is an OBJECT IDENTIFIER that decodes to the text (undecodable: false).
bool oid_equals(const DerNode& node, std::string_view dotted);

const DerNode* der_child_by_tag(const std::vector<DerNode>& nodes, std::uint8_t tag);
DerNode* der_child_by_tag(std::vector<DerNode>& nodes, std::uint8_t tag);

// The node named by the path, or null when an index runs past a child list.
const DerNode* der_node_at_path(const DerNode& root, const IndexPath& path);
DerNode* der_node_at_path(DerNode& root, const IndexPath& path);

}  // namespace tarvok::der
