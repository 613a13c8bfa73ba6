#pragma once

#include <functional>
#include <memory>

#include "shell/assets.hpp"
#include "shell/bridge_call.hpp"
#include "shell/shell.hpp"

namespace tarvok::main {

// What differs between the product and the window-test program built from the same start-up.
struct GuiVariant {
  // The page files; null for the page compiled into the program.
  std::shared_ptr<const shell::AssetProvider> assets;
  // Looked at before the application's commands; test programs add their own here.
  std::function<bool(shell::Shell& shell, const shell::CommandCall& call,
                     const shell::Responder& responder)>
      extra_commands;
};

// The program: splash, log, shared state, window and event loop. Never returns; the process ends
// with the status of the exit request (0), 0 after --help or a hand-over to the running program,
// 1 when there is no display or the start cannot go on (the reason on stderr and in a dialog).
[[noreturn]] void gui_run(int argc, char** argv, GuiVariant variant);

}  // namespace tarvok::main
