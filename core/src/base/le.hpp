#pragma once

#include <cstdint>

#include "base/bytes.hpp"

// Little-endian appends for bytes we write; reads of outside bytes go through ByteReader.
namespace tarvok::le {

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace tarvok::le
