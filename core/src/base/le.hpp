#pragma once

#include <cstdint>

#include "base/bytes.hpp"

// Little-endian loads from a byte view; the caller has checked the bounds.
namespace tarvok::le {

inline std::uint16_t u16(ByteView b, std::uint64_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::uint32_t u32(ByteView b, std::uint64_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) |
         (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
inline std::uint64_t u64(ByteView b, std::uint64_t off) {
  return static_cast<std::uint64_t>(u32(b, off)) |
         (static_cast<std::uint64_t>(u32(b, off + 4)) << 32);
}
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace tarvok::le
