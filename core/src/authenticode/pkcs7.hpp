#pragma once

// Operations on a parsed Authenticode signature (a ContentInfo around a SignedData): every
// SignerInfo including those of nested signatures, the primary signer, unsigned attributes, the
// order of nested signatures, and splitting into standalone signatures.
//
// A signer is named by its index path from the root. Top-level signers sit at [1, 0, s, k]; a
// signer inside nested signature v of attribute b of the [1] at position a of signer P sits at
// P + [a, b, 1, v, 1, 0, s', k'].

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "formats/der.hpp"

namespace tarvok {

inline constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kOidSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
inline constexpr std::string_view kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";
inline constexpr std::string_view kOidTimestampToken = "1.3.6.1.4.1.311.3.3.1";
inline constexpr std::string_view kOidCountersignature = "1.2.840.113549.1.9.6";
inline constexpr std::string_view kOidCertTrustList = "1.3.6.1.4.1.311.10.1";

// The ContentInfo of a DER signature; fails unless it holds a SignedData.
Result<der::DerNode> parse_pkcs7(ByteView bytes);

// The SignedData inside a ContentInfo, or null.
const der::DerNode* signed_data_of(const der::DerNode& content_info);

// Paths of every SignerInfo, each signer before the signers nested in it.
Result<std::vector<der::IndexPath>> list_signer_infos(const der::DerNode& root);
// Appends the signers of the SignedData at signed_data_path, and their nested signers.
Status collect_signer_infos(const der::DerNode& root, const der::IndexPath& signed_data_path,
                            std::vector<der::IndexPath>& out);
Result<der::IndexPath> primary_signer_info(const std::vector<der::IndexPath>& signers);

// One value of a nested-signature attribute, by positions inside the signer.
struct NestedSignatureValue {
  std::size_t attributes = 0;  // the [1] among the signer's children
  std::size_t attribute = 0;   // the attribute inside the [1]
  std::size_t value = 0;       // the value inside the attribute's SET
  bool operator==(const NestedSignatureValue&) const = default;
};

// The values of every nested-signature attribute of the signer's first [1], in order.
std::vector<NestedSignatureValue> nested_signature_values(
    const std::vector<der::DerNode>& signer_children);

bool attribute_has_oid(std::string_view oid, const std::vector<der::DerNode>& attribute_children);

// Appends the value to the signer's attribute of that type, or to a new attribute (and a new [1]
// when the signer has none). A value that is not DER leaves the signer unchanged.
Status add_unauthenticated_attribute(der::DerNode& signer, std::string_view oid, ByteView value);

// Removes every attribute of that type from the signer's first [1]; the [1] stays.
void remove_unauthenticated_attribute(std::vector<der::DerNode>& signer_children,
                                      std::string_view oid);

// Moves the last nested signature of the primary signer to the front (direction true) or the
// first to the end (false). Whether anything moved.
Result<bool> rotate_nested_signatures(der::DerNode& root, bool direction);

// The primary signature without its nested ones, then every nested signature in the order it
// was appended, each followed by the signatures nested inside it.
Result<std::vector<Bytes>> flatten_signatures(const der::DerNode& root);

}  // namespace tarvok
