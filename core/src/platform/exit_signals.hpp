#pragma once

// The signals that would end the program from outside. Each one is turned into a request for the
// orderly end, so that a file being written is never left half-written by a plain kill, a
// Ctrl-\ or a timer signal; SIGXFSZ is ignored, so a write over the file-size limit fails with
// EFBIG and is put back instead of killing the program in the middle of it.

#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::platform {

// The signal the web view's script engine suspends its threads with for its collector, moved
// off SIGUSR1 (its default) so that a SIGUSR1 from outside ends the program like SIGTERM. A
// real-time signal no one else uses.
int engine_signal();

// Tells the script engine to use engine_signal(); before any web object exists.
void move_engine_signal();

// Every signal from 1 to SIGRTMAX whose default action ends the process, except those that
// cannot be caught, the synchronous faults (they come from the thread that caused them), the
// C library's own and the engine's. In number order.
std::vector<int> ending_signals();

// Catches each of ending_signals() whose disposition is still the default (one that a library
// of the process already holds stays its), ignores SIGXFSZ, and returns the read end of a pipe
// on which the number of each caught signal arrives as one byte.
Result<UniqueFd> catch_ending_signals();

}  // namespace tarvok::platform
