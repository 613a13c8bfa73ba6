/*
 * Reads the log level from the settings file and opens the start-up log before the shell,
 * reporting the outcome on the standard error stream.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log_file.hpp"

namespace tarvok::app {

log::Level startup_log_level(const platform::SettingsFile& settings) {
  const platform::FileText file = settings.read();
  if (file.state != platform::ReadState::Ok) return log::Level::Info;
  // Parsed without exceptions: malformed text yields a discarded value, which is no object, so the
  // level falls back to info.
  const nlohmann::json parsed = nlohmann::json::parse(file.text, nullptr, false);
  if (!parsed.is_object()) return log::Level::Info;
  const auto found = parsed.find("log_level");
  if (found == parsed.end() || !found->is_string()) return log::Level::Info;
  return log::parse_log_level(found->get<std::string>()).value_or(log::Level::Info);
}

void open_startup_log(const platform::PrivateFolder& folder,
                      const platform::SettingsFile& settings) {
  // The log is rotated and the logger installed under the pinned folder, while the messages name
  // the path under the shown folder.
  const std::filesystem::path& data_dir = folder.pinned;
  const std::filesystem::path log_path = folder.shown / log::kLogFileName;
  const log::Level level = startup_log_level(settings);
  log::rotate_log_file(data_dir / log::kLogFileName);
  if (log::install_file_logger(data_dir, level) != nullptr) {
    std::fputs(fmt::format("log file: {}\n", log_path.string()).c_str(), stderr);
  } else {
    std::fputs(
        fmt::format("log init failed: {} (path: {})\n", "set logger", log_path.string()).c_str(),
        stderr);
  }
}

}  // namespace tarvok::app
