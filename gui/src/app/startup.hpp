#pragma once

#include <filesystem>

#include "base/log.hpp"
#include "platform/checked_folder.hpp"
#include "platform/settings_file.hpp"

namespace tarvok::app {

// The log level start-up uses: "log_level" of the settings file when it is text naming a level,
// otherwise info (missing or unreadable file, not JSON, key missing, not text, unknown name).
log::Level startup_log_level(const platform::SettingsFile& settings);

// Steps of start-up before the shell: rotates "log.log" in the data folder, installs the file
// logger at the settings file's level and says where the log goes (or why there is none) on
// the standard error stream.
void open_startup_log(const platform::PrivateFolder& folder,
                      const platform::SettingsFile& settings);

}  // namespace tarvok::app
