#include "platform/exit_signals.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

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

// What a child reports after catch_ending_signals(), one line per signal: "unchanged" (as it
// was before: the default, or a handler the process already had, such as a sanitizer's or the
// one a library put on SIGXCPU), "ignored", or "ours" when raising it reached the pipe and left
// the child running.
std::map<int, std::string> dispositions_after_catching() {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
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

TEST(ExitSignals, EngineSignalIsAFreeRealTimeSignalOutsideTheSet) {
  EXPECT_GE(engine_signal(), SIGRTMIN);
  EXPECT_LE(engine_signal(), SIGRTMAX);
  for (const int signum : ending_signals()) EXPECT_NE(signum, engine_signal());
}

}  // namespace
}  // namespace tarvok::platform
