#pragma once

#include <string>
#include <string_view>

namespace tarvok::text {

// Strips leading and trailing Unicode white space (UTF-8).
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

}  // namespace tarvok::text
