#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>

namespace tarvok::platform {
namespace {

// Written by the handler, read by the main loop.
int g_signal_pipe = -1;

void note_signal(int signum) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signum);
  // A full pipe already holds a request to end.
  (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

bool has_default_disposition(int signum) {
  struct sigaction now {};
  return ::sigaction(signum, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == SIG_DFL;
}

}  // namespace

int engine_signal() {
  return SIGRTMAX;
}

void move_engine_signal() {
  ::setenv("JSC_SIGNAL_FOR_GC", std::to_string(engine_signal()).c_str(), 1);
}

std::vector<int> ending_signals() {
  // Faults, and the signals whose default is to stop or to be ignored (POSIX fixes these).
  static constexpr int kLeftOut[] = {SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGABRT, SIGTRAP,
                                     SIGSYS,  SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU,
                                     SIGCHLD, SIGCONT, SIGURG,  SIGWINCH};
  std::vector<int> signals;
  for (int signum = 1; signum <= SIGRTMAX; ++signum) {
    if (std::ranges::find(kLeftOut, signum) != std::end(kLeftOut)) continue;
    if (signum == engine_signal()) continue;
    // The C library refuses its own (those between the classic signals and SIGRTMIN).
    struct sigaction now {};
    if (::sigaction(signum, nullptr, &now) != 0) continue;
    signals.push_back(signum);
  }
  return signals;
}

Result<UniqueFd> catch_ending_signals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error("创建信号管道", errno));
  UniqueFd read_end(ends[0]);
  g_signal_pipe = ends[1];  // lives as long as the process
  struct sigaction caught {};
  caught.sa_handler = note_signal;
  sigfillset(&caught.sa_mask);
  caught.sa_flags = SA_RESTART;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  for (const int signum : ending_signals()) {
    if (!has_default_disposition(signum)) continue;
    (void)::sigaction(signum, signum == SIGXFSZ ? &ignored : &caught, nullptr);
  }
  return read_end;
}

}  // namespace tarvok::platform
