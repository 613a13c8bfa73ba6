/*
 * Converts bytes to and from lower-case hex, Base64 in its standard padded and URL-safe unpadded
 * forms, and unpadded Base32. encode64 and decode64 serve both Base64 forms, taking the alphabet
 * and the padding rule as arguments. Every decoder returns nullopt on malformed text rather than
 * skipping characters.
 */
#include "base/encoding.hpp"

#include <array>

namespace tarvok::encoding {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Each 3 bytes form a 24-bit value read as four 6-bit indices. A 1-byte tail gives 2 characters
// and a 2-byte tail gives 3, so 4 bytes encode as 8 characters with padding and 6 without.
std::string encode64(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Characters outside the alphabet map to -1 in this table, and such a character ends decoding.
std::optional<Bytes> decode64(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t pad = 0;
  // Padded text must be whole 4-character groups with at most two trailing '='. Unpadded text of
  // length 1 mod 4 is refused, as one 6-bit character cannot finish a byte.
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is emitted whenever 8 are pending. Only the low pending
  // bits are read, so older bits lost when the unsigned shift wraps do not matter.
  for (char c : text) {
    // A '=' left inside the text after stripping maps to -1, so padding in the middle fails here.
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && pad != 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Odd lengths fail, and both letter cases are accepted although hex writes lower case.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64(ByteView data) {
  return encode64(data, kB64, true);
}
std::optional<Bytes> from_base64(std::string_view text) {
  return decode64(text, kB64, true);
}
std::string base64url(ByteView data) {
  return encode64(data, kB64Url, false);
}
std::optional<Bytes> from_base64url(std::string_view text) {
  return decode64(text, kB64Url, false);
}

std::string base32(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // Leftover 1 to 4 bits are shifted to the top of a last character with zero fill. For example,
  // one byte gives 5 bits and then 3, so 2 characters.
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace tarvok::encoding
