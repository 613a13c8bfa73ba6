#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shell/assets.hpp"
#include "shell/bridge_call.hpp"
#include "shell/shell.hpp"

namespace tarvok::app {
class AppState;
}

namespace tarvok::main {

// What differs between the product and the window-test program built from the same start-up.
struct GuiVariant {
  // The page files; null for the page compiled into the program.
  std::shared_ptr<const shell::AssetProvider> assets;
  // Looked at before the application's commands; test programs add their own here.
  std::function<bool(shell::Shell& shell, app::AppState& state, const shell::CommandCall& call,
                     const shell::Responder& responder)>
      extra_commands;
  // How long a reloaded page may take to its first call; the program's own when empty.
  std::optional<std::chrono::steady_clock::duration> page_back_within;
};

// The program: splash, log, shared state, window and event loop. Never returns; the process ends
// with the status of the exit request (0), 0 after --help or a hand-over to the running program,
// 1 when there is no display or the start cannot go on (the reason on stderr and in a dialog).
[[noreturn]] void gui_run(int argc, char** argv, GuiVariant variant);

}  // namespace tarvok::main
