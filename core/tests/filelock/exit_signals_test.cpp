#include "platform/exit_signals.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::platform {
namespace {

enum class Default { Ends, Stops, Ignored, Unsettable };

// The kernel's own answer, asked of a child: what the signal does to a process that left it at
// its default. Nothing here is taken from the code under test.
Default default_action(int signum) {
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit no_core {};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    if (::sigaction(signum, &dfl, nullptr) != 0) ::_exit(2);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(signum);
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    (void)::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
    return Default::Stops;
  }
  if (WIFSIGNALED(status)) return Default::Ends;
  return WEXITSTATUS(status) == 2 ? Default::Unsettable : Default::Ignored;
}

void library_handler(int) {}

// Ignored signals and the blocked set survive exec: a test program started with nohup, or in the
// background by a shell without job control, hands its children SIGHUP or SIGINT and SIGQUIT
// ignored. A child starts from the defaults, so it sees what the program sees when a terminal
// starts it.
void reset_inherited_signals() {
  for (int signum = 1; signum <= SIGRTMAX; ++signum) {
    struct sigaction now {};
    if (::sigaction(signum, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(signum, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What a child reports after catch_ending_signals(), one line per signal: "unchanged" (as it
// was before: the default, or a handler the process already had, such as a sanitizer's or the
// one a library put on SIGXCPU), "ignored", or "ours" when raising it reached the pipe and left
// the child running. The child ignores `ignored_before` first, as a shell may have left them.
std::map<int, std::string> dispositions_after_catching(const std::set<int>& ignored_before = {}) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    reset_inherited_signals();
    for (const int signum : ignored_before) std::signal(signum, SIG_IGN);
    std::signal(SIGXCPU, library_handler);
    std::map<int, struct sigaction> before;
    for (int signum = 1; signum <= SIGRTMAX; ++signum) {
      (void)::sigaction(signum, nullptr, &before[signum]);
    }
    Result<UniqueFd> caught = catch_ending_signals();
    std::ostringstream out;
    for (int signum = 1; signum <= SIGRTMAX; ++signum) {
      struct sigaction now {};
      if (::sigaction(signum, nullptr, &now) != 0) continue;
      out << signum << ' ';
      if (now.sa_handler == before[signum].sa_handler) {
        out << "unchanged";
      } else if (now.sa_handler == SIG_IGN) {
        out << "ignored";
      } else {
        (void)::raise(signum);
        unsigned char got = 0;
        const bool arrived = caught && ::read(caught->get(), &got, 1) == 1 && got == signum;
        out << (arrived ? "ours" : "ours-lost");
      }
      out << '\n';
    }
    const std::string text = out.str();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(caught ? 0 : 3);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended by a signal";
  std::map<int, std::string> seen;
  std::istringstream lines(text);
  for (int signum; lines >> signum;) lines >> seen[signum];
  return seen;
}

TEST(ExitSignals, EverySignalThatWouldEndTheProgramEndsItInOrder) {
  // Left out: faults come from the thread that caused them.
  const std::set<int> faults{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
  const std::map<int, std::string> seen = dispositions_after_catching();
  int ours = 0;
  for (int signum = 1; signum <= SIGRTMAX; ++signum) {
    SCOPED_TRACE("signal " + std::to_string(signum));
    const Default action = default_action(signum);
    if (action == Default::Unsettable) {
      EXPECT_FALSE(seen.contains(signum) && seen.at(signum) != "unchanged");
      continue;
    }
    ASSERT_TRUE(seen.contains(signum));
    const std::string& now = seen.at(signum);
    if (action != Default::Ends || faults.contains(signum) || signum == engine_signal() ||
        signum == SIGXCPU) {
      EXPECT_EQ(now, "unchanged");
    } else if (signum == SIGXFSZ) {
      EXPECT_EQ(now, "ignored");
    } else {
      EXPECT_EQ(now, "ours");
      ++ours;
    }
  }
  // SIGHUP..SIGTERM and the rest of the classic ones, and the real-time signals but one.
  EXPECT_GE(ours, 40);
}

// A signal the program was started with ignored (nohup, a background job) stays ignored: whoever
// started it asked for that.
TEST(ExitSignals, SignalsIgnoredAtStartStayIgnored) {
  const std::map<int, std::string> seen = dispositions_after_catching({SIGHUP, SIGINT, SIGQUIT});
  for (const int signum : {SIGHUP, SIGINT, SIGQUIT}) {
    ASSERT_TRUE(seen.contains(signum)) << signum;
    EXPECT_EQ(seen.at(signum), "unchanged") << signum;
  }
  ASSERT_TRUE(seen.contains(SIGTERM));
  EXPECT_EQ(seen.at(SIGTERM), "ours");
}

TEST(ExitSignals, EngineSignalAndFaultsAreLeftOutOfTheSet) {
  const std::vector<int> set = ending_signals();
  EXPECT_EQ(std::ranges::count(set, engine_signal()), 0);
  for (const int fault : fault_signals()) EXPECT_EQ(std::ranges::count(set, fault), 0) << fault;
}

// What became of a signal sent to a child that holds a stand-in for the engine's handler, a
// stand-in for a library's fault handler on SIGSEGV and the program's handlers in front of them.
enum class Fate { ReachedEngine = 20, ReachedLibrary = 21, EndsInOrder = 22, Lost = 23 };

volatile sig_atomic_t g_engine_ran = 0;

void engine_stand_in(int, siginfo_t*, void*) {
  g_engine_ran = 1;
}

void library_stand_in(int, siginfo_t*, void*) {
  ::_exit(static_cast<int>(Fate::ReachedLibrary));
}

void install(int signum, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  ASSERT_EQ(::sigaction(signum, &action, nullptr), 0);
}

enum class Send { Kill, Queue, ToThread };

// Another program sends the signal to the process, or to its main thread as a thread would.
void from_another_program(int signum, Send how) {
  const pid_t target = ::getpid();
  const pid_t sender = ::fork();
  if (sender == 0) {
    switch (how) {
      case Send::Kill:
        (void)::kill(target, signum);
        break;
      case Send::Queue:
        (void)::sigqueue(target, signum, sigval{});
        break;
      case Send::ToThread:
        (void)::syscall(SYS_tgkill, target, target, signum);
        break;
    }
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(sender, &status, 0);
}

// The child's exit status, or the signal that ended it (negative).
int fate_of(const std::function<void()>& send) {
  const pid_t child = ::fork();
  if (child == 0) {
    reset_inherited_signals();
    const struct rlimit no_core {};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    install(engine_signal(), engine_stand_in);
    install(SIGSEGV, library_stand_in);
    Result<UniqueFd> caught = catch_ending_signals();
    if (!caught) ::_exit(2);
    front_borrowed_signals();
    send();
    for (int tries = 0; tries < 200; ++tries) {
      unsigned char got = 0;
      if (::read(caught->get(), &got, 1) == 1) ::_exit(static_cast<int>(Fate::EndsInOrder));
      if (g_engine_ran) ::_exit(static_cast<int>(Fate::ReachedEngine));
      ::usleep(10000);
    }
    ::_exit(static_cast<int>(Fate::Lost));
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

int fate(Fate f) {
  return static_cast<int>(f);
}

TEST(ExitSignals, TheEngineKeepsItsOwnSignalAndAnyOtherSenderEndsTheProgramInOrder) {
  const int engine = engine_signal();
  const struct {
    const char* what;
    std::function<void()> send;
    int expected;
  } cases[] = {
      {"a thread of the process suspends another",
       [engine] {
         std::thread([engine, main = ::pthread_self()] { ::pthread_kill(main, engine); }).join();
       },
       fate(Fate::ReachedEngine)},
      {"the process signals its own thread", [engine] { ::pthread_kill(::pthread_self(), engine); },
       fate(Fate::ReachedEngine)},
      {"kill from another program", [engine] { from_another_program(engine, Send::Kill); },
       fate(Fate::EndsInOrder)},
      {"sigqueue from another program", [engine] { from_another_program(engine, Send::Queue); },
       fate(Fate::EndsInOrder)},
      {"tgkill from another program", [engine] { from_another_program(engine, Send::ToThread); },
       fate(Fate::EndsInOrder)},
      {"kill() of the whole process by itself", [engine] { ::kill(::getpid(), engine); },
       fate(Fate::EndsInOrder)},
      {"kill -SEGV from another program", [] { from_another_program(SIGSEGV, Send::Kill); },
       fate(Fate::EndsInOrder)},
      {"kill -SYS from another program", [] { from_another_program(SIGSYS, Send::Kill); },
       fate(Fate::EndsInOrder)},
      {"kill -ABRT from another program", [] { from_another_program(SIGABRT, Send::ToThread); },
       fate(Fate::EndsInOrder)},
      {"kill -BUS from another program", [] { from_another_program(SIGBUS, Send::Queue); },
       fate(Fate::EndsInOrder)},
      // The library's own handler sees the fault that really happened.
      {"a real segmentation fault",
       [] {
         // A page that may not be touched, where no sanitizer steps in before the kernel.
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       },
       fate(Fate::ReachedLibrary)},
      // With no handler behind, the default ends it at once.
      {"a real illegal instruction", [] { __builtin_trap(); }, -SIGILL},
      {"the program's own abort()", [] { std::abort(); }, -SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fate_of(c.send), c.expected);
  }
}

}  // namespace
}  // namespace tarvok::platform
