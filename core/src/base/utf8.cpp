/*
 * Validates and decodes UTF-8 through one routine, valid_sequence, which checks the lead byte's
 * range and the narrowed range of the first continuation byte. first_invalid, next and
 * decode_lossy all step through the bytes with it, and append encodes a code point back into
 * bytes.
 */
#include "base/utf8.hpp"

namespace tarvok::utf8 {
namespace {

// The length of the valid sequence starting at i, or 0.
std::size_t valid_sequence(ByteView b, std::size_t i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The narrowed second-byte bounds reject overlong forms (after E0 and F0), surrogates (after ED)
  // and code points past U+10FFFF (after F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the bytes counts as invalid.
  if (i + len > b.size()) return 0;
  if (b[i + 1] < lo || b[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b[i + k] < 0x80 || b[i + k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::optional<std::size_t> first_invalid(ByteView b) {
  for (std::size_t i = 0; i < b.size();) {
    std::size_t len = valid_sequence(b, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t next(std::string_view text, std::size_t& i) {
  const ByteView b = as_bytes(text);
  const std::size_t len = valid_sequence(b, i);
  if (len == 0) {
    ++i;
    // Only one byte is skipped, so the next call resumes at the following byte, which may start a
    // valid sequence.
    return 0xFFFD;
  }
  // The lead byte keeps 7, 5, 4 or 3 payload bits for lengths 1 to 4, and each continuation byte
  // adds 6. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b[i] : len == 2 ? b[i] & 0x1F : len == 3 ? b[i] & 0x0F : b[i] & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
  i += len;
  return cp;
}

std::string decode_lossy(ByteView b) {
  std::string out;
  for (std::size_t i = 0; i < b.size();) {
    std::size_t len = valid_sequence(b, i);
    if (len == 0) {
      // U+FFFD encoded as UTF-8, one per invalid byte.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(b.data() + i), len);
    i += len;
  }
  return out;
}

}  // namespace tarvok::utf8
