#pragma once

#include "app/app_state.hpp"
#include "shell/shell.hpp"

namespace tarvok::app {

inline constexpr int kExitStatus = 0;

// The one way the application asks to end: the shell's loop ends with status 0, flushing the
// settings stores on its way out. Returns at once; callable from any thread.
void exit_application(shell::Shell& shell);

// The end of the process, whatever led to it: no file begins its write any more, the writes that
// have begun finish (each is bounded by its own file), the settings stores are flushed, and the
// process ends with the status. Nothing is torn down: workers may still run, and static
// destructors must not race them.
[[noreturn]] void end_process(AppState& state, int status);

}  // namespace tarvok::app
