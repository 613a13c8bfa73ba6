#pragma once

// Whether a signature parses whole as what it claims to be: a ContentInfo around a SignedData
// whose every field has its type (an OID where an OID stands, a SET where a SET stands), down
// to every signer and every nested signature. Other verifiers read such fields strictly, so a
// signature that fails here is one they cannot read at all.

#include "base/error.hpp"
#include "formats/der.hpp"

namespace tarvok {

Status check_signature_shape(const der::DerNode& content_info);

}  // namespace tarvok
