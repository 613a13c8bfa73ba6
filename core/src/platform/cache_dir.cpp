#include "platform/cache_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tarvok::platform {
namespace {

Error folder_error(const std::filesystem::path& dir, int errno_value) {
  return Error::os(os_error_text(errno_value), errno_value)
      .context(fmt::format("无法使用目录 {}", dir.string()));
}

}  // namespace

Result<std::filesystem::path> private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder_error(dir, errno));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(folder_error(dir, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(
        fmt::format("{} 不是当前用户私有的目录（是链接、不是目录或属于其他用户）", dir.string()));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(folder_error(dir, errno));
  }
  return dir;
}

Result<std::filesystem::path> private_cache_dir() {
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
