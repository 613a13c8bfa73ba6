#pragma once

#include <string_view>

namespace tarvok {

// The client's version, "2.4.0", from the build's project version.
std::string_view client_version();

}  // namespace tarvok
