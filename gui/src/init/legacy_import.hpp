#pragma once

// The one-time import of the earlier client's settings, and the page's view of its folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/settings_store.hpp"

namespace tarvok::init {

inline constexpr std::string_view kLegacyFolderName = "Penwright";
inline constexpr std::string_view kLegacySettingsFile = "settingsV2.config";
inline constexpr std::string_view kLegacyImportedKey = "legacy_config_imported";

// $ProgramData when set and valid UTF-8, else /var/lib; joined with the earlier client's name.
std::filesystem::path legacy_config_dir();

// Copies the accounts, the active account and the CDN choice of the settings file in `dir` into
// the store, never over a key the store already holds. Every outcome is a log line only.
void import_legacy_settings(shell::SettingsStore& store, const std::filesystem::path& dir);

// The import at most once per settings file: skipped when the store holds the marker, which is
// set and saved after any attempt. A store that cannot be opened skips it silently.
void import_legacy_settings_once(const std::filesystem::path& store_path,
                                 const std::filesystem::path& dir);

struct LegacyConfigInfo {
  std::string path;  // not representable characters replaced by U+FFFD
  std::uint64_t size = 0;
};

// Bytes of the files in the tree; symbolic links are not followed and unreadable entries add
// nothing.
std::uint64_t directory_size(const std::filesystem::path& dir);

// The folder with its size when it is a directory (or a link to one).
std::optional<LegacyConfigInfo> probe_legacy_config(const std::filesystem::path& dir);

// Removes the folder and everything in it; a folder already gone counts as removed.
Status remove_legacy_config(const std::filesystem::path& dir);

}  // namespace tarvok::init
