#include "app/setup_hook.hpp"

#include <string>

#include "app/splash_handover.hpp"

namespace tarvok::app {

std::string main_window_title(std::string_view version) {
  return "Tarvok 自助签名客户端 v" + std::string(version);
}

void setup_hook(shell::Shell& shell, bool splash_shown, std::string_view version) {
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.set_title(kMainWindow, main_window_title(version));
  if (!splash_shown) return;
  // Where positions cannot be read (a display that does not let programs place windows) the
  // window is shown where it is.
  if (Result<shell::Position> position = shell.outer_position(kMainWindow)) {
    parked_position().exchange(*position);
    (void)shell.set_outer_position(kMainWindow, kParkingPosition);
  }
  (void)shell.show(kMainWindow);
}

void splash_timeout_fired(shell::Shell& shell) {
  if (shell.has_window(kMainWindow)) show_main_window_after_splash(shell, kMainWindow);
  shell.close_splash();
}

}  // namespace tarvok::app
