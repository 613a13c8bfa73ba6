#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bytes.hpp"

namespace tarvok::utf8 {

// The index of the first byte that does not start a valid UTF-8 sequence, or none.
std::optional<std::size_t> first_invalid(ByteView bytes);
// The bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(ByteView bytes);

}  // namespace tarvok::utf8
