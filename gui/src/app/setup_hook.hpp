#pragma once

#include <string_view>

#include "app/app_context_builder.hpp"
#include "shell/shell.hpp"

namespace tarvok::app {

inline constexpr shell::Position kParkingPosition{-32000, -32000};

// "Tarvok 自助签名客户端 v{version}"
std::string main_window_title(std::string_view version);

// Run once while the shell builds the application: titles the main window and, while the
// splash is up, remembers where the window stands, parks it off-screen and shows it there so
// the page loads and paints unseen. Failures of the shell are ignored. The caller starts the
// splash time-out.
void setup_hook(shell::Shell& shell, bool splash_shown, std::string_view version);

// What the splash time-out does when it fires: restore and show the main window when it is
// still there, then close the splash.
void splash_timeout_fired(shell::Shell& shell);

}  // namespace tarvok::app
