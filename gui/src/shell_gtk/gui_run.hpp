#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge_call.hpp"
#include "shell/shell.hpp"

namespace tarvok::shell_gtk {

// What differs between the product and the window-test program built from the same start-up.
struct GuiVariant {
  // Uncompressed bytes of an embedded page file, or nothing.
  std::function<std::optional<std::string>(std::string_view path)> load_asset;
  // Looked at before the application's commands; test programs add their own here.
  std::function<bool(shell::Shell& shell, const shell::CommandCall& call,
                     const shell::Responder& responder)>
      extra_commands;
};

// The program: splash, log, shared state, window and event loop. Never returns; the process ends
// with the status of the exit request (0), or 1 when there is no display.
[[noreturn]] void gui_run(int argc, char** argv, GuiVariant variant);

}  // namespace tarvok::shell_gtk
