#include "bounded_child.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace tarvok::test {
namespace {

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// The address space the process holds now, from the first field of /proc/self/statm; 0 when it
// cannot be read. Plain system calls: this runs in a forked child.
std::uint64_t address_space_now() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A "Name:   N kB" line of /proc/self/status in bytes; 0 when it cannot be read.
std::uint64_t status_bytes(std::string_view name) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const std::string_view status(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t at = status.find(name);
  if (at == std::string_view::npos) return 0;
  std::uint64_t kib = 0;
  for (std::size_t i = at + name.size(); i < status.size() && status[i] != '\n'; ++i) {
    if (status[i] >= '0' && status[i] <= '9')
      kib = kib * 10 + static_cast<std::uint64_t>(status[i] - '0');
  }
  return kib << 10;
}

// The resident memory the work starts from. Memory the test process freed but malloc kept is
// returned to the system first, so work that reuses it is seen paying for it; the peak is then
// restarted from here.
std::uint64_t resident_start() {
  ::malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  const bool cleared = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  // Without the restart, only growth past the process's earlier peak is seen.
  return status_bytes(cleared ? "VmRSS:" : "VmHWM:");
}

// The CPU time of the whole child, all its threads, in nanoseconds; -1 once it cannot be read.
std::int64_t cpu_nanoseconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Waits for the child to end, ending it with SIGKILL when it hangs by `guard`; what did is kept in
// `out.guard`. The child's CPU clock is read once a second: that it moved is all the guard asks.
void watch(pid_t child, const HangGuard& guard, ChildOutcome& out) {
  using Clock = std::chrono::steady_clock;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  clockid_t clock{};
  const bool clock_known = ::clock_getcpuclockid(child, &clock) == 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_progress = start;
  std::int64_t last_cpu = 0;
  for (;;) {
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      if (::poll(&ended, 1, 1000) > 0) break;
    } else {
      // No process descriptor (an old kernel): look in short steps.
      bool gone = false;
      for (int i = 0; i < 50 && !gone; ++i) {
        siginfo_t info{};
        gone = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
        if (!gone) ::usleep(20'000);
      }
      if (gone) break;
    }
    const Clock::time_point now = Clock::now();
    const std::int64_t cpu = clock_known ? cpu_nanoseconds(clock) : -1;
    if (cpu < 0 || cpu > last_cpu) {
      last_cpu = cpu;
      last_progress = now;
    }
    if (now - last_progress >= std::chrono::seconds(guard.idle_seconds)) {
      out.guard = ChildOutcome::Guard::Idle;
    } else if (now - start >= std::chrono::seconds(guard.wall_seconds)) {
      out.guard = ChildOutcome::Guard::Wall;
    } else {
      continue;
    }
    ::kill(child, SIGKILL);
    break;
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

std::string ChildOutcome::describe() const {
  const std::string used =
      fmt::format("after {:.1f} s of CPU, peak resident {} MiB", cpu_seconds, peak_kib >> 10);
  if (exited) {
    switch (code) {
      case kChildLimitsRefused:
        return "the child could not set its limits";
      case kChildOutOfMemory:
        return fmt::format("std::bad_alloc within the {} MiB address-space limit {}",
                           address_bytes >> 20, used);
      case kChildThrew:
        return fmt::format("an exception ended the child {}", used);
      case kChildOverMemory:
        return fmt::format("the work's resident memory grew by more than the {} MiB limit {}",
                           address_bytes >> 20, used);
      default:
        return fmt::format("exit status {} {}", code, used);
    }
  }
  if (guard == Guard::Idle) {
    return fmt::format("hanging: no CPU used for {} s (hang guard) {}", guard_limits.idle_seconds,
                       used);
  }
  if (guard == Guard::Wall) {
    return fmt::format("still running after the {} s wall-time backstop {}",
                       guard_limits.wall_seconds, used);
  }
  if (signal == SIGXCPU || signal == SIGKILL) {
    return fmt::format("signal {} (the CPU limit is {} s) {}", signal, cpu_limit, used);
  }
  return fmt::format("signal {} {}", signal, used);
}

ChildOutcome run_bounded(const std::function<int()>& work, std::uint64_t address_bytes,
                         unsigned cpu_seconds, HangGuard guard) {
  ChildOutcome out;
  out.guard_limits = guard;
  out.address_bytes = address_bytes;
  out.cpu_limit = cpu_seconds * kCpuLimitScale;
  std::fflush(nullptr);  // what the parent buffered is written once, by the parent
  const pid_t child = ::fork();
  if (child == 0) {
    // SIGXCPU at the soft limit; the kernel's SIGKILL a second later should the work catch it.
    const rlimit cpu{out.cpu_limit, out.cpu_limit + 1};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(kChildLimitsRefused);
    if (kAddressLimitApplies) {
      // The child starts with whatever the test process held at the fork; the limit is for what
      // the work takes on top of that.
      const std::uint64_t held = address_space_now();
      if (held == 0) ::_exit(kChildLimitsRefused);
      const rlimit limit{held + address_bytes, held + address_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kChildLimitsRefused);
    }
    const std::uint64_t start = kAddressLimitApplies ? resident_start() : 0;
    int code = kChildThrew;
    try {
      code = work();
      if (kAddressLimitApplies && status_bytes("VmHWM:") > start + address_bytes) {
        code = kChildOverMemory;
      }
    } catch (const std::bad_alloc&) {
      code = kChildOutOfMemory;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bounded child: %s\n", e.what());
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (child < 0) return out;
  watch(child, guard, out);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return out;
  out.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  out.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  out.exited = WIFEXITED(status);
  if (out.exited) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::uint64_t resident_now() {
  return status_bytes("VmRSS:");
}

std::string text_of_child(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string text = work();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

}  // namespace tarvok::test
