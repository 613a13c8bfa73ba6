#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::platform {

// Code that writes one key of a settings file directly asks here first: when the application's
// settings store has that file open, the store takes the key (set, then save at once), so the
// store's pending changes and the direct write never overwrite each other.
//
// The router answers nothing when no store holds the file, else the outcome of the save.
using SettingsRouter = std::function<std::optional<Status>(
    const std::filesystem::path& file, std::string_view key, const nlohmann::json& value)>;

// Installed once by the settings store; later calls replace it.
void install_settings_router(SettingsRouter router);

std::optional<Status> write_key_through_open_store(const std::filesystem::path& file,
                                                   std::string_view key,
                                                   const nlohmann::json& value);

}  // namespace tarvok::platform
