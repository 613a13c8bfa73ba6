#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarvok::encoding {

// Lower-case hexadecimal without separators.
std::string hex(ByteView data);
std::optional<Bytes> from_hex(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64(ByteView data);
// Strict: standard alphabet, padding required, no white space, unused bits zero.
std::optional<Bytes> from_base64(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url(ByteView data);
// Strict: URL-safe alphabet, no padding, unused bits zero.
std::optional<Bytes> from_base64url(std::string_view text);

// RFC 4648 Base32 without padding.
std::string base32(ByteView data);

}  // namespace tarvok::encoding
