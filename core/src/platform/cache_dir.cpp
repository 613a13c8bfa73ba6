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

std::filesystem::path remember(const std::filesystem::path& dir, UniqueFd fd,
                               const struct stat& info) {
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    if (checked.device == info.st_dev && checked.inode == info.st_ino &&
        checked.lexical == lexical(dir)) {
      return checked.pinned;
    }
  }
  const std::filesystem::path pinned = fmt::format("/proc/self/fd/{}", fd.get());
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::read_symlink(pinned, ec);
  g_checked.push_back(
      Checked{lexical(dir), ec ? lexical(dir) : real.string(), pinned, info.st_dev, info.st_ino});
  (void)fd.release();
  return pinned;
}

Error not_private(const std::filesystem::path& dir) {
  return Error(
      fmt::format("{} 不是当前用户私有的目录（是链接、不是目录或属于其他用户）", dir.string()));
}

Error folder_error(const std::filesystem::path& dir, int errno_value) {
  return Error::os(os_error_text(errno_value), errno_value)
      .context(fmt::format("无法使用目录 {}", dir.string()));
}

}  // namespace

Result<PrivateFolder> private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder_error(dir, errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private(dir));
    return fail(folder_error(dir, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(folder_error(dir, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(not_private(dir));
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(folder_error(dir, errno));
  }
  return PrivateFolder{dir, remember(dir, std::move(fd), info)};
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
