#include "bounded_child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <fmt/format.h>

namespace tarvok::test {

std::string ChildOutcome::describe() const {
  if (exited) return fmt::format("exit status {} after {:.1f} s", code, seconds);
  return fmt::format("signal {} after {:.1f} s", signal, seconds);
}

ChildOutcome run_bounded(const std::function<int()>& work, std::uint64_t address_bytes,
                         unsigned seconds) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (kAddressLimitApplies) {
      const rlimit limit{address_bytes, address_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    ::alarm(seconds);
    int code = 126;
    try {
      code = work();
    } catch (...) {
      code = 127;  // std::bad_alloc above all
    }
    ::_exit(code);
  }
  ChildOutcome out;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.exited = WIFEXITED(status);
  if (out.exited) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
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
