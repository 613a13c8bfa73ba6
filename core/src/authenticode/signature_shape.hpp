#pragma once

// Whether a signature parses whole as what it claims to be: a ContentInfo around a SignedData
// whose every field has its type (an OID where an OID stands, a SET where a SET stands), whose
// every certificate decodes as X.509, down to the one signer of each SignedData and every nested
// signature. Other verifiers read such fields strictly, so a signature that fails here is one
// they cannot read at all.

#include <string_view>

#include "base/error.hpp"
#include "formats/der.hpp"

namespace tarvok {

inline constexpr std::string_view kSignatureShapeBroken = "签名结构已损坏";

Status check_signature_shape(const der::DerNode& content_info);

// The SignedData's content as check_signature_shape reads it: SEQUENCE { contentType, [0] content
// OPTIONAL }. Null fails.
Status check_encapsulated_content(const der::DerNode* content);

}  // namespace tarvok
