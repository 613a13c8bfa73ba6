#pragma once

#include <chrono>
#include <string_view>

namespace tarvok::app {

class Dispatcher;

inline constexpr std::chrono::milliseconds kSplashCloseDelay{150};
inline constexpr std::string_view kUrlOpener = "xdg-open";

// True for a text that begins with exactly "http://" or "https://" (lower case, no blanks).
bool is_openable_url(std::string_view url);

// get_timestamp_servers, set_log_level, open_url, quit_app, close_splash, get_data_dir,
// open_log_dir.
void register_app_commands(Dispatcher& dispatcher);

}  // namespace tarvok::app
