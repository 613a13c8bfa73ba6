#include "platform/cache_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tarvok::platform {
namespace {

struct Checked {
  std::string lexical;  // the name it was checked under
  std::string real;     // that name with every link resolved, as at the check
  std::filesystem::path pinned;
  dev_t device;
  ino_t inode;
};

// Descriptors of checked folders are never closed: a pinned path handed out once must not come
// to name whatever a later open gets that number. A folder checked again under the same name
// reuses its descriptor while it is still the same folder.
std::mutex g_checked_mutex;
std::vector<Checked> g_checked;

std::string lexical(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

Error folder_error(const std::filesystem::path& dir, int errno_value) {
  return Error::os(os_error_text(errno_value), errno_value)
      .context(fmt::format("无法使用目录 {}", dir.string()));
}

// Everything in the folder is reached through /proc/self/fd: without it a file inside would be
// reported missing although the folder is there.
Status check_reachable(const std::filesystem::path& pinned, const std::filesystem::path& shown,
                       const struct stat& info) {
  struct stat through {};
  if (::stat(pinned.c_str(), &through) == 0 && through.st_dev == info.st_dev &&
      through.st_ino == info.st_ino) {
    return {};
  }
  const int error = errno;
  struct stat proc {};
  if (::stat("/proc/self/fd", &proc) != 0) {
    return fail(fmt::format("无法使用目录 {}：/proc 没有挂载，本程序需要它", shown.string()));
  }
  return fail(folder_error(shown, error == 0 ? ENOENT : error));
}

Result<std::filesystem::path> remember(const std::filesystem::path& shown, UniqueFd fd,
                                       const struct stat& info) {
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    if (checked.device == info.st_dev && checked.inode == info.st_ino &&
        checked.lexical == lexical(shown)) {
      return checked.pinned;
    }
  }
  const std::filesystem::path pinned = fmt::format("/proc/self/fd/{}", fd.get());
  TRY(check_reachable(pinned, shown, info));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::read_symlink(pinned, ec);
  g_checked.push_back(Checked{lexical(shown), ec ? lexical(shown) : real.string(), pinned,
                              info.st_dev, info.st_ino});
  (void)fd.release();
  return pinned;
}

Error not_private(const std::filesystem::path& dir) {
  return Error(
      fmt::format("{} 不是当前用户私有的目录（是链接、不是目录或属于其他用户）", dir.string()));
}

}  // namespace

Result<PrivateFolder> private_folder(const std::filesystem::path& dir) {
  const std::filesystem::path shown = shown_name(dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder_error(shown, errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private(shown));
    return fail(folder_error(shown, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(folder_error(shown, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(not_private(shown));
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(folder_error(shown, errno));
  }
  TRY_ASSIGN(std::filesystem::path pinned, remember(shown, std::move(fd), info));
  return PrivateFolder{shown, std::move(pinned)};
}

std::filesystem::path shown_name(const std::filesystem::path& path) {
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    const std::filesystem::path rest = path.lexically_relative(checked.pinned);
    if (rest.empty() || *rest.begin() == "..") continue;
    const std::filesystem::path folder(checked.lexical);
    return rest == "." ? folder : folder / rest;
  }
  return path;
}

std::filesystem::path through_checked_folder(const std::filesystem::path& file) {
  const std::string parent = lexical(file.parent_path());
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    if (parent == checked.lexical || parent == checked.real)
      return checked.pinned / file.filename();
  }
  return file;
}

Result<PrivateFolder> private_cache_dir() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && *cache == '/') {
    base = cache;
  } else if (home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return fail("找不到缓存目录：XDG_CACHE_HOME 和 HOME 都未设置");
  }
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  return private_folder(base / "Tarvok");
}

}  // namespace tarvok::platform
