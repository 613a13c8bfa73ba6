#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/inner_limits.hpp"

// Decoding of one 7z folder, as an encoded header needs it: a single LZMA, LZMA2 or copy coder.
namespace tarvok::inner {

struct SevenZipCoder {
  Bytes id;
  ByteView properties;
};

// Exactly `size` bytes or a worded failure; an AES coder is reported as an encrypted header. The
// LZMA decoder's state and dictionary are taken from `memory` while it decodes.
Result<Bytes> decode_7z_folder(const std::vector<SevenZipCoder>& coders, ByteView packed,
                               std::uint64_t size, MemoryLeft& memory);

}  // namespace tarvok::inner
