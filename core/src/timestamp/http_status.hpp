#pragma once

#include <cstdint>
#include <string>

namespace tarvok::timestamp {

// "404 Not Found": the number and its standard reason phrase, "<unknown status code>" for a
// number that has none.
std::string http_status_text(std::uint16_t status);

}  // namespace tarvok::timestamp
