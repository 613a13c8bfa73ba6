#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/cache_dir.hpp"

namespace tarvok::platform {

// The data folder: $APPDATA when set and valid UTF-8, else $XDG_CONFIG_HOME, else $HOME/.config,
// else the current folder; joined with "Tarvok". Each call creates it owner-only (0700) when
// missing and narrows it when wider; a failure is ignored (later opens fail on their own).
std::filesystem::path app_data_dir();

// The data folder as the program may use it: created owner-only when missing (with its
// parents), narrowed to 0700 when wider, refused when it is a link, not a folder or another
// user's (that user could replace the settings and the lock in it at will).
Result<PrivateFolder> private_data_dir();

bool is_valid_utf8(std::string_view text);

}  // namespace tarvok::platform
