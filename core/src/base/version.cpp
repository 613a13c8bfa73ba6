/*
 * Returns the version string that the build defines as TARVOK_VERSION.
 */
#include "base/version.hpp"

namespace tarvok {

std::string_view client_version() {
  return TARVOK_VERSION;
}

}  // namespace tarvok
