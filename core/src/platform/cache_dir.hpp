#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tarvok::platform {

// Creates the folder owner-only (0700) when missing and narrows it when wider; refused when it
// is a symbolic link, not a folder or not owned by us. Its parent must exist.
Result<std::filesystem::path> private_folder(const std::filesystem::path& dir);

// The program's cache folder ($XDG_CACHE_HOME, else ~/.cache, joined with "Tarvok"), private as
// above.
Result<std::filesystem::path> private_cache_dir();

}  // namespace tarvok::platform
