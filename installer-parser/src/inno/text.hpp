#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "codepage/decode.hpp"

// Which text encoding a record's texts use, and their strict decoding.
namespace tarvok::inno {

using TextEncoding = codepage::Encoding;

// The Windows code page table of the reader; nothing for a number it lacks.
std::optional<TextEncoding> encoding_for_code_page(std::uint32_t code_page);

// Strict decoding: malformed bytes give the empty text.
std::string decode_entry_text(TextEncoding encoding, ByteView bytes);
// An absent text stays absent.
std::optional<std::string> decode_optional_text(TextEncoding encoding,
                                                const std::optional<Bytes>& bytes);

}  // namespace tarvok::inno
