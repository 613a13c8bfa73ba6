#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "platform/checked_folder.hpp"

namespace tarvok::platform {

// The program's cache folder ($XDG_CACHE_HOME, else ~/.cache, joined with "Tarvok"), checked as
// private_folder() checks.
Result<PrivateFolder> private_cache_dir();

}  // namespace tarvok::platform
