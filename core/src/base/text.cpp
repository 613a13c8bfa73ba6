/*
 * Small text helpers that work on UTF-8 byte views: trimming of ASCII and wide Unicode spaces,
 * ASCII-only case folding and comparison, cutting a reply body at a character boundary, escaping
 * control characters and line breaks onto one line, and taking the first code points of a text.
 * Bytes that match none of the listed sequences pass through unchanged.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace tarvok::text {
namespace {

bool is_ascii_space(unsigned char c) {
  // Tab through carriage return covers tab, line feed, vertical tab, form feed and carriage
  // return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t leading_space(std::string_view s) {
  // One ASCII byte is checked before the table. trim calls this in a loop, so a run of mixed
  // spaces is removed one space at a time.
  if (!s.empty() && is_ascii_space(static_cast<unsigned char>(s[0]))) return 1;
  for (std::string_view sp : kWideSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (std::string_view sp : kWideSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

char lower(char c) {
  // Only A–Z change, so the bytes of multibyte UTF-8 characters pass through and lengths stay
  // equal.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string quote_body(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  std::size_t cut = kQuotedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…（共 {} 字节）", body.substr(0, cut), body.size());
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (s.substr(i).starts_with("\xC2\x85")) {
      out += "\\u0085";
      i += 1;
    } else if (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9")) {
      // The third byte tells the two apart: A8 for U+2028 and A9 for U+2029.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // seen counts character starts, and the slice ends at the start of character count+1. Example:
    // "aéb" with count 2 returns "aé". A text of count or fewer characters is returned whole.
    if (starts_char && seen++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace tarvok::text
