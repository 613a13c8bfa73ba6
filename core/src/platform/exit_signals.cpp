#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace tarvok::platform {
namespace {

constexpr std::array kFaults{SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// Written by the handlers, read by the main loop.
int g_signal_pipe = -1;

// What each fronted signal did before the front; written before the front is installed.
struct sigaction g_behind[_NSIG];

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

bool is_fault(int signum) {
  return std::ranges::find(kFaults, signum) != kFaults.end();
}

// Sent by a thread of this process (pthread_kill, raise, abort), or a fault the kernel raised.
// si_pid is only valid for a sender's signal (si_code <= 0); for a fault it overlaps si_addr.
bool passes_on(int signum, const siginfo_t& info) {
  if (info.si_code > 0) return is_fault(signum);
  return info.si_code == SI_TKILL && info.si_pid == ::getpid();
}

void pass_on(int signum, siginfo_t* info, void* context) {
  const struct sigaction& behind = g_behind[signum];
  if ((behind.sa_flags & SA_RESETHAND) != 0) (void)::signal(signum, SIG_DFL);
  if ((behind.sa_flags & SA_SIGINFO) != 0) {
    behind.sa_sigaction(signum, info, context);
  } else if (behind.sa_handler == SIG_DFL) {
    // Blocked while this handler runs: the default acts as soon as it returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(signum, &dfl, nullptr);
    (void)::raise(signum);
  } else if (behind.sa_handler != SIG_IGN) {
    behind.sa_handler(signum);
  }
}

void front(int signum, siginfo_t* info, void* context) {
  const int saved = errno;
  if (info != nullptr && passes_on(signum, *info)) {
    pass_on(signum, info, context);
  } else {
    note_signal(signum);
  }
  errno = saved;
}

void put_in_front(int signum) {
  struct sigaction behind {};
  if (::sigaction(signum, nullptr, &behind) != 0 || behind.sa_sigaction == front) return;
  g_behind[signum] = behind;
  struct sigaction ours = behind;
  ours.sa_sigaction = front;
  // The behind handler's mask and flags stand (an alternate stack, a restart), with the details
  // of the sender added.
  ours.sa_flags = (behind.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
  (void)::sigaction(signum, &ours, nullptr);
}

}  // namespace

int engine_signal() {
  return SIGUSR1;
}

std::vector<int> fault_signals() {
  std::vector<int> out(kFaults.begin(), kFaults.end());
  std::ranges::sort(out);
  return out;
}

std::vector<int> ending_signals() {
  // The signals whose default is to stop or to be ignored (POSIX fixes these), and those that
  // cannot be caught.
  static constexpr int kLeftOut[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU,
                                     SIGCHLD, SIGCONT, SIGURG,  SIGWINCH};
  std::vector<int> signals;
  for (int signum = 1; signum <= SIGRTMAX; ++signum) {
    if (std::ranges::find(kLeftOut, signum) != std::end(kLeftOut)) continue;
    if (is_fault(signum) || signum == engine_signal()) continue;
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

void front_borrowed_signals() {
  if (g_signal_pipe < 0) return;
  put_in_front(engine_signal());
  for (const int signum : kFaults) put_in_front(signum);
}

}  // namespace tarvok::platform
