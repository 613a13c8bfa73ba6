#pragma once

// The signals that would end the program from outside. Each one is turned into a request for the
// orderly end, so that a file being written is never left half-written by a plain kill, a
// Ctrl-\ or a timer signal; SIGXFSZ is ignored, so a write over the file-size limit fails with
// EFBIG and is put back instead of killing the program in the middle of it.

#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::platform {

// The signal the web view's script engine suspends its threads with for its collector (the
// engine's default, SIGUSR1). Left to the engine by catch_ending_signals(); see
// front_borrowed_signals().
int engine_signal();

// The synchronous faults, in number order: they come from the thread that caused them, or from
// the C library's abort().
std::vector<int> fault_signals();

// Every signal from 1 to SIGRTMAX whose default action ends the process, except those that
// cannot be caught, the synchronous faults (they come from the thread that caused them), the
// C library's own and the engine's. In number order.
std::vector<int> ending_signals();

// Catches each of ending_signals() whose disposition is still the default (one that a library
// of the process already holds stays its), ignores SIGXFSZ, and returns the read end of a pipe
// on which the number of each caught signal arrives as one byte.
Result<UniqueFd> catch_ending_signals();

// After catch_ending_signals(), once the engine has installed its handler: puts a handler in front
// of the engine's signal and of each fault. A signal that one of the process's own threads sent
// (the engine suspending a thread, abort()) or, for a fault, that the kernel raised goes on to the
// handler that was there before; any other sender's (`kill` from another program, a kill() of our
// own) arrives on the pipe like SIGTERM, so that it ends the program in order.
void front_borrowed_signals();

}  // namespace tarvok::platform
