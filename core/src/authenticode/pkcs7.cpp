/*
 * Walks and edits parsed SignedData trees by index paths. list_signer_infos hands
 * collect_signer_infos the path of the top-level SignedData. That function records each SignerInfo
 * and recurses into the SignedData inside each nested-signature value. rotate_nested_signatures
 * and flatten_signatures start from the first path of that list, the primary signer. A path taken
 * before an edit that inserts or removes children ahead of it no longer names the same node.
 */
#include "authenticode/pkcs7.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace tarvok {

using der::DerNode;
using der::IndexPath;

namespace {

// An Attribute SEQUENCE { OID, SET } of the given type.
bool is_attribute_of(const DerNode& node, std::string_view oid) {
  // Requiring two children lets callers read children[1], the value SET, without another check.
  return node.tag == der::kTagSequence && node.children.size() >= 2 &&
         der::oid_equals(node.children[0], oid);
}

IndexPath join(const IndexPath& base, std::initializer_list<std::size_t> tail) {
  IndexPath out = base;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

Result<DerNode> parse_pkcs7(ByteView bytes) {
  TRY_CONTEXT(DerNode root, der::parse_der(bytes), "解析 PKCS#7 DER");
  if (signed_data_of(root) == nullptr) return fail("不是 PKCS#7 SignedData");
  return root;
}

const DerNode* signed_data_of(const DerNode& content_info) {
  if (content_info.tag != der::kTagSequence || content_info.children.empty()) return nullptr;
  if (!der::oid_equals(content_info.children[0], kOidSignedData)) return nullptr;
  // A ContentInfo is { OID, [0] { content } }: child 1 is the explicit wrapper and its first child
  // is the SignedData, which matches the {1, 0} path used by list_signer_infos.
  const DerNode* wrapper = content_info.child(1);
  if (wrapper == nullptr) return nullptr;
  return wrapper->child(0);
}

Result<std::vector<IndexPath>> list_signer_infos(const DerNode& root) {
  if (signed_data_of(root) == nullptr) return fail("不是 PKCS#7 SignedData");
  std::vector<IndexPath> out;
  TRY(collect_signer_infos(root, {1, 0}, out));
  return out;
}

Status collect_signer_infos(const DerNode& root, const IndexPath& signed_data_path,
                            std::vector<IndexPath>& out) {
  // Nested values are walked into without knowing their shape; one that holds no SignedData
  // ends the listing instead of being followed blindly.
  const DerNode* signed_data = der::der_node_at_path(root, signed_data_path);
  if (signed_data == nullptr) return fail("嵌套签名里找不到 SignedData");

  const auto& children = signed_data->children;
  // Searched from the end because digestAlgorithms is also a SET and comes earlier; signerInfos is
  // the last SET child.
  auto it = std::find_if(children.rbegin(), children.rend(),
                         [](const DerNode& c) { return c.tag == der::kTagSet; });
  if (it == children.rend()) return fail("SignedData 里找不到 signerInfos");
  // Turns the reverse iterator into a forward index. With five children and signerInfos last, it
  // is rbegin, rend - it is 5, and s is 4.
  const std::size_t s = static_cast<std::size_t>(children.rend() - it) - 1;

  for (std::size_t k = 0; k < it->children.size(); ++k) {
    out.push_back(join(signed_data_path, {s, k}));
    // Each signer's nested signers follow it directly, depth first, so the first path pushed at
    // the top level is the primary signer.
    for (const NestedSignatureValue& n : nested_signature_values(it->children[k].children)) {
      // The steps from the signer are: the [1], the attribute, its SET, the value (a ContentInfo),
      // that value's [0] wrapper, and then the SignedData.
      TRY(collect_signer_infos(
          root, join(signed_data_path, {s, k, n.attributes, n.attribute, 1, n.value, 1, 0}), out));
    }
  }
  return {};
}

Result<IndexPath> primary_signer_info(const std::vector<IndexPath>& signers) {
  if (signers.empty()) return fail("没有主签名");
  return signers.front();
}

std::vector<NestedSignatureValue> nested_signature_values(
    const std::vector<DerNode>& signer_children) {
  std::vector<NestedSignatureValue> out;
  const DerNode* attrs = der::der_child_by_tag(signer_children, der::kTagContext1);
  if (attrs == nullptr) return out;
  // The position of the [1] among the signer's children, taken from its address in the vector.
  const std::size_t a = static_cast<std::size_t>(attrs - signer_children.data());
  for (std::size_t b = 0; b < attrs->children.size(); ++b) {
    const DerNode& attr = attrs->children[b];
    // An attribute whose second child is not a SET is skipped, not reported.
    if (!is_attribute_of(attr, kOidNestedSignature) || attr.children[1].tag != der::kTagSet)
      continue;
    for (std::size_t v = 0; v < attr.children[1].children.size(); ++v) out.push_back({a, b, v});
  }
  return out;
}

bool attribute_has_oid(std::string_view oid, const std::vector<DerNode>& attribute_children) {
  return !attribute_children.empty() && der::oid_equals(attribute_children[0], oid);
}

Status add_unauthenticated_attribute(DerNode& signer, std::string_view oid, ByteView value) {
  // Parsed before anything is touched, so a value that fails to parse leaves the signer as it was.
  TRY_CONTEXT(DerNode value_node, der::parse_der(value), "解析未认证属性值");

  DerNode* attrs = der::der_child_by_tag(signer.children, der::kTagContext1);
  if (attrs == nullptr) {
    signer.children.push_back(DerNode::constructed(der::kTagContext1));
    attrs = &signer.children.back();
  }
  for (DerNode& attr : attrs->children) {
    if (is_attribute_of(attr, oid)) {
      // Only the first attribute of that type gains the value.
      attr.children[1].children.push_back(std::move(value_node));
      return {};
    }
  }
  std::vector<DerNode> values;
  values.push_back(std::move(value_node));
  attrs->children.push_back(DerNode::constructed(
      der::kTagSequence, {DerNode::primitive(der::kTagOid, der::encode_oid_arcs(oid)),
                          DerNode::constructed(der::kTagSet, std::move(values))}));
  return {};
}

void remove_unauthenticated_attribute(std::vector<DerNode>& signer_children, std::string_view oid) {
  DerNode* attrs = der::der_child_by_tag(signer_children, der::kTagContext1);
  if (attrs == nullptr) return;
  // A [1] left empty is kept; flatten_signatures removes it itself.
  std::erase_if(attrs->children,
                [&](const DerNode& attr) { return attribute_has_oid(oid, attr.children); });
}

Result<bool> rotate_nested_signatures(DerNode& root, bool direction) {
  TRY_ASSIGN(auto signers, list_signer_infos(root));
  TRY_ASSIGN(IndexPath primary, primary_signer_info(signers));
  DerNode* signer = der::der_node_at_path(root, primary);
  DerNode* attrs = der::der_child_by_tag(signer->children, der::kTagContext1);
  if (attrs == nullptr) return false;
  auto attr = std::find_if(attrs->children.begin(), attrs->children.end(), [](const DerNode& a) {
    return is_attribute_of(a, kOidNestedSignature);
  });
  if (attr == attrs->children.end()) return false;
  auto& values = attr->children[1].children;
  if (values.size() < 2) return false;
  // With direction true, [A, B, C] becomes [C, A, B]; with false, it becomes [B, C, A]. Only the
  // first nested-signature attribute is rotated.
  if (direction) {
    std::rotate(values.rbegin(), values.rbegin() + 1, values.rend());
  } else {
    std::rotate(values.begin(), values.begin() + 1, values.end());
  }
  return true;
}

Result<std::vector<Bytes>> flatten_signatures(const DerNode& root) {
  TRY_ASSIGN(auto signers, list_signer_infos(root));
  TRY_ASSIGN(IndexPath primary, primary_signer_info(signers));

  // The edits go to a copy, so the caller's tree stays whole; it is still read below for the
  // nested values. Only the primary signer of the copy loses its nested signatures.
  DerNode copy = root;
  DerNode* copied_signer = der::der_node_at_path(copy, primary);
  remove_unauthenticated_attribute(copied_signer->children, kOidNestedSignature);
  auto& children = copied_signer->children;
  auto attrs = std::find_if(children.begin(), children.end(),
                            [](const DerNode& c) { return c.tag == der::kTagContext1; });
  // A [1] left empty is removed rather than encoded as an empty set.
  if (attrs != children.end() && attrs->children.empty()) children.erase(attrs);

  std::vector<Bytes> out;
  out.push_back(der::encode_der_node(copy));

  const DerNode* signer = der::der_node_at_path(root, primary);
  std::vector<Bytes> nested;
  for (const NestedSignatureValue& n : nested_signature_values(signer->children)) {
    nested.push_back(der::encode_der_node(
        *der::der_node_at_path(*signer, {n.attributes, n.attribute, 1, n.value})));
  }
  // Stored order is [last appended, first, second, ...]; undo that rotation.
  if (nested.size() >= 2) std::rotate(nested.begin(), nested.begin() + 1, nested.end());

  // Each nested signature is parsed and flattened in turn, so the signatures nested inside it
  // follow it before the next one.
  for (const Bytes& bytes : nested) {
    TRY_CONTEXT(DerNode parsed, parse_pkcs7(bytes), "嵌套签名不是合法的 PKCS#7");
    TRY_ASSIGN(auto inner, flatten_signatures(parsed));
    for (Bytes& b : inner) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tarvok
