/*
 * Runs a program through posix_spawnp over two O_CLOEXEC pipes, so the child keeps only the ends
 * duplicated onto its standard streams. It writes the whole input first, then reads output until
 * end of file or the deadline, and reaps the child for its exit code or signal. find_program
 * searches PATH for an executable.
 */
#include "run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace tarvok::test {

CommandResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  CommandResult result;
  int out[2];
  int in[2];
  // An empty argv or a failed pipe returns the default result, whose exit_code is -1.
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.with_stderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Extra entries go before the inherited ones, so a name set in both appears twice with the extra
  // value first.
  std::vector<std::string> env_text = options.extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  // The parent closes the child's ends here, so a read reaches end of file once the child side
  // closes its output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // If the spawn fails, the result stays at its defaults and the remaining pipe ends are closed
  // below.
  if (spawned == 0) {
    // Small inputs only: written whole before the output is read.
    std::size_t written = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (written < options.input.size()) {
      const ssize_t n =
          ::write(in[1], options.input.data() + written, options.input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Marks the write end as closed so the cleanup after the block does not close it again.
    in[1] = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    char buf[4096];
    for (;;) {
      int wait_ms = -1;
      // The remaining time is recomputed on every turn and clamped at zero; for example, with
      // seconds = 2 and 1.5 s gone, poll waits 500 ms. With seconds = 0, poll waits without limit
      // (-1).
      if (options.seconds > 0) {
        wait_ms = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          give_up - std::chrono::steady_clock::now())
                                          .count()));
      }
      pollfd ready{out[0], POLLIN, 0};
      // Zero ready descriptors means the deadline passed: the child is killed, so signal becomes
      // SIGKILL and exit_code stays -1.
      if (::poll(&ready, 1, wait_ms) == 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // A read returning 0 means end of file, and an error also ends the loop; both leave the
      // output gathered so far.
      if (n <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  return result;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry gives a bare name, which is then checked against the current directory.
    // The first executable match wins.
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace tarvok::test
