#pragma once

// A unit's time bound in CPU seconds: a loaded machine stretches a unit's wall time, not its work,
// so the smoke run's wall timeout is only a guard against a unit that hangs without working.
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tarvok::fuzz {

// What a unit of most targets may use, well above what any seed takes under the sanitizers.
inline constexpr unsigned kUnitCpuSeconds = 10;

// Arms the process's CPU timer for one unit and disarms it when the unit ends; a unit that uses
// it up aborts, which libFuzzer reports and keeps as a finding like any crash.
class UnitCpuBound {
 public:
  explicit UnitCpuBound(unsigned seconds = kUnitCpuSeconds) {
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = &expired;
      return ::sigaction(SIGPROF, &action, nullptr) == 0;
    }();
    (void)installed;
    const itimerval timer{{0, 0}, {static_cast<time_t>(seconds), 0}};
    ::setitimer(ITIMER_PROF, &timer, nullptr);
  }
  ~UnitCpuBound() {
    const itimerval off{};
    ::setitimer(ITIMER_PROF, &off, nullptr);
  }
  UnitCpuBound(const UnitCpuBound&) = delete;
  UnitCpuBound& operator=(const UnitCpuBound&) = delete;

 private:
  static void expired(int) {
    static constexpr char kText[] = "fuzz unit: past its CPU time bound\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    std::abort();
  }
};

}  // namespace tarvok::fuzz
