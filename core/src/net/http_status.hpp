#pragma once

#include <cstdint>
#include <string>

namespace tarvok::net {

// "404 Not Found"; a status without a standard phrase gets "<unknown status code>".
std::string status_with_reason(std::uint16_t status);

}  // namespace tarvok::net
