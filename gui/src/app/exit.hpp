#pragma once

#include "shell/shell.hpp"

namespace tarvok::app {

inline constexpr int kExitStatus = 0;

// The one way the application asks to end: the shell's loop ends with status 0, flushing the
// settings stores on its way out. Returns at once; callable from any thread.
void exit_application(shell::Shell& shell);

}  // namespace tarvok::app
