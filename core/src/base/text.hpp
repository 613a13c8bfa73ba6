#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok::text {

// Strips leading and trailing Unicode white space (UTF-8).
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

// How much of a reply body an error text or a log line quotes.
inline constexpr std::size_t kQuotedBodyBytes = 4096;

// The body when it is at most kQuotedBodyBytes long; otherwise its start, cut before a UTF-8
// character that would pass the limit, followed by "…（共 {} 字节）" with the whole size.
std::string quote_body(std::string_view body);

// Control characters written out so the text stays on one line: "\n", "\r", "\t", other C0
// characters and DEL as "\xNN", and the Unicode line breaks U+0085, U+2028, U+2029 as "\uNNNN".
std::string escape_controls(std::string_view s);
// The first `count` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace tarvok::text
