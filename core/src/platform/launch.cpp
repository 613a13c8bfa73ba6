/*
 * Starts programs detached in a session of their own with their standard streams on /dev/null,
 * found on PATH or reached through a descriptor of the file, and waits for such children. Both
 * starters share one spawn helper that differs only in PATH search and argv[0]; the caller then
 * reaps the child with reap_child, or polls it with wait_child_for.
 */
#include "platform/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tarvok::platform {

namespace {

// `file` is searched on PATH when `search` is set; `shown` is argv[0].
Result<pid_t> spawn_session(const std::string& file, bool search, const std::string& shown,
                            const std::vector<std::string>& args) {
  // The pointers point into `shown` and `args`, which outlive the spawn call; the closing null is
  // what exec needs to end argv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(shown.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A new session detaches the child from the caller's terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, which is why rc itself goes to
  // os_error.
  const int rc = search ? ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(fmt::format("启动 {} 失败", shown), rc));
  return pid;
}

}  // namespace

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  return spawn_session(program, true, program, args);
}

Result<pid_t> spawn_detached_image(int image, const std::string& name,
                                   const std::vector<std::string>& args) {
  // The child resolves its own descriptor table's entry before exec closes it (close-on-exec).
  return spawn_session(fmt::format("/proc/self/fd/{}", image), false, name, args);
}

void reap_child(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait; any other failure ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by signal 9 gives 128 + 9 = 137.
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // ended is 0 while the child still runs; EINTR just tries again after the pause.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvok::platform
