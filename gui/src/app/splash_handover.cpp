/*
 * Restores the main window to the spot saved while the splash showed, under the lock, then shows
 * and focuses it whatever the shell answers.
 */
#include "app/splash_handover.hpp"

namespace tarvok::app {

Locked<std::optional<shell::Position>>& parked_position() {
  static Locked<std::optional<shell::Position>> parked;
  return parked;
}

void show_main_window_after_splash(shell::Shell& shell, std::string_view label) {
  parked_position().with([&](std::optional<shell::Position>& parked) {
    if (parked) (void)shell.set_outer_position(label, *parked);
    // Cleared even when the move failed, so a later call only shows and focuses.
    parked.reset();
  });
  (void)shell.show(label);
  (void)shell.set_focus(label);
}

}  // namespace tarvok::app
