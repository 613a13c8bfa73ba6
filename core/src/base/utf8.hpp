#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarvok::utf8 {

// The index of the first byte that does not start a valid UTF-8 sequence, or none.
std::optional<std::size_t> first_invalid(ByteView bytes);
// Appends a code point as UTF-8.
void append(std::string& out, char32_t cp);
// Decodes the sequence at i and moves i past it; a malformed one gives U+FFFD and skips a byte.
char32_t next(std::string_view text, std::size_t& i);
// The bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(ByteView bytes);

}  // namespace tarvok::utf8
