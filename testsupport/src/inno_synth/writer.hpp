/*
 * Appends to one little-endian byte buffer: fixed-width integers, zero runs, raw bytes, and byte
 * strings led by their u32 length.
 */
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"

namespace tarvok::test::inno_synth {

// Little-endian output.
struct Writer {
  Bytes bytes;

  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  // Writes eight bytes when eight is set, otherwise the low four, dropping the higher bits of v.
  void wide(bool eight, std::uint64_t v) { put(v, eight ? 8 : 4); }
  void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  void raw(ByteView b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void counted(ByteView b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b);
  }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace tarvok::test::inno_synth
