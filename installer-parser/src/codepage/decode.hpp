#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

// Text decoders of the WHATWG Encoding Standard, producing UTF-8. Byte-order marks get no
// special treatment: they decode like any other bytes.
namespace tarvok::codepage {

enum class Encoding {
  utf8,
  utf16le,
  utf16be,
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_8_i,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  macintosh,
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  x_mac_cyrillic,
  gbk,
  gb18030,
  big5,
  euc_jp,
  iso_2022_jp,
  shift_jis,
  euc_kr,
  replacement,
};

// The encoding's WHATWG name ("windows-1252", "Shift_JIS", ...).
std::string_view encoding_name(Encoding encoding);

// Strict decoding: any malformed input gives nothing.
std::optional<std::string> decode_strict(Encoding encoding, ByteView bytes);
// Decoding that puts U+FFFD where the input is malformed.
std::string decode_replacing(Encoding encoding, ByteView bytes);

}  // namespace tarvok::codepage
