#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tarvok::platform {

// A private folder as checked: opened once, without following a link, and checked on that
// descriptor, which stays open for the life of the process. Everything in it is opened through
// `pinned` (the descriptor's /proc/self/fd path, so a folder that someone swaps in under the
// same name afterwards is never used); `shown` is its name for messages and other programs.
struct PrivateFolder {
  std::filesystem::path shown;
  std::filesystem::path pinned;
};

// Creates the folder owner-only (0700) when missing and narrows it when wider; refused when it
// is a symbolic link, not a folder or not owned by us. Its parent must exist. `dir` may lie in a
// checked folder's pinned path; `shown` is then its name under that folder's shown name. Without
// /proc nothing can be opened through a descriptor: that is refused here, once, and said so.
Result<PrivateFolder> private_folder(const std::filesystem::path& dir);

// The same file through its checked folder's descriptor when its folder is one that
// private_folder() checked (named as it was then, or with its links resolved); else `file`.
std::filesystem::path through_checked_folder(const std::filesystem::path& file);

// The name the user knows for `path`: a path through a checked folder's descriptor is given back
// under the folder's checked name; any other path as it is. Every text a user reads names paths
// through this.
std::filesystem::path shown_name(const std::filesystem::path& path);

// The program's cache folder ($XDG_CACHE_HOME, else ~/.cache, joined with "Tarvok"), private as
// above.
Result<PrivateFolder> private_cache_dir();

}  // namespace tarvok::platform
