#pragma once

#include <cstdint>
#include <span>

// The WHATWG index tables, generated into tables.cpp by tools/generate_codepage_tables.py.
namespace tarvok::codepage::tables {

// Order matches the generator's list.
enum class SingleByte {
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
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
};

// 128 code points for the bytes 0x80..0xFF; 0xFFFF where the index has no entry.
const std::uint16_t* single_byte(SingleByte which);

// Pointer-indexed tables; 0xFFFF (big5: 0) where the index has no entry.
std::span<const std::uint16_t> euc_kr();
std::span<const std::uint16_t> gb18030();
std::span<const std::uint16_t> jis0208();
std::span<const std::uint16_t> jis0212();
std::span<const std::uint32_t> big5();

struct RangePair {
  std::uint32_t pointer;
  std::uint32_t code_point;
};
std::span<const RangePair> gb18030_ranges();

}  // namespace tarvok::codepage::tables
