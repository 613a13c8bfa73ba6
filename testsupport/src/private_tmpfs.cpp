/*
 * Runs work in a forked child that sees a tmpfs of a fixed size on dir. The child gets its own
 * mount namespace, inside a user namespace of its own when not root. It then makes every mount
 * private so the tmpfs stays invisible to the parent, mounts the tmpfs and returns work's text
 * through text_of_child. Any failed step returns the kNoMount text, which becomes none.
 */
#include "private_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "bounded_child.hpp"

namespace tarvok::test {
namespace {

// The text the child returns when any namespace or mount step fails.
constexpr std::string_view kNoMount = "\x01no private mount";

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A single write call must take the whole text; a partial write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Namespaces of the calling process's own, in which it may mount.
bool own_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) return ::unshare(CLONE_NEWNS) == 0;
  // An unprivileged process must write "deny" to setgroups before gid_map; each map makes the
  // caller's own id root inside the namespace.
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
         write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
         write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
}

}  // namespace

std::optional<std::string> in_private_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes,
                                            const std::function<std::string()>& work) {
  std::string text = text_of_child([&]() -> std::string {
    if (!own_mount_namespace() ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tarvok-test", dir.c_str(), "tmpfs", 0,
                fmt::format("size={},mode=0700", bytes).c_str()) != 0) {
      return std::string(kNoMount);
    }
    return work();
  });
  if (text == kNoMount) return std::nullopt;
  return text;
}

}  // namespace tarvok::test
