#pragma once

#include <optional>
#include <string_view>

#include "app/guarded.hpp"
#include "shell/shell.hpp"

namespace tarvok::app {

// Where the main window stood before it was parked off-screen while the splash showed; taken by
// the first restore.
Locked<std::optional<shell::Position>>& parked_position();

// Moves the window back from its parking place (when it was parked), then shows and focuses
// it. Failures of the shell are ignored: the window must come up whatever happens.
void show_main_window_after_splash(shell::Shell& shell, std::string_view label);

}  // namespace tarvok::app
