#pragma once

// The content of an RFC 3161 TimeStampToken: a ContentInfo around a SignedData whose
// encapsulated content is the DER TSTInfo.

#include <string_view>

#include "base/error.hpp"
#include "formats/der.hpp"

namespace tarvok {

inline constexpr std::string_view kOidTstInfo = "1.2.840.113549.1.9.16.1.4";

// The TSTInfo inside a TimeStampToken.
Result<der::DerNode> read_tst_info(const der::DerNode& token);
// The nonce INTEGER of a TSTInfo, or null when it has none.
const der::DerNode* tst_info_nonce(const der::DerNode& tst_info);

}  // namespace tarvok
