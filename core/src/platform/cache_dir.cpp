/*
 * Picks the user's cache base, makes sure it exists, and returns its Tarvok folder as checked by
 * private_folder.
 */
#include "platform/cache_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace tarvok::platform {

Result<PrivateFolder> private_cache_dir() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute values count; a relative XDG_CACHE_HOME falls back to HOME.
  if (cache != nullptr && *cache == '/') {
    base = cache;
  } else if (home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return fail("找不到缓存目录：XDG_CACHE_HOME 和 HOME 都未设置");
  }
  std::error_code ignored;
  // Any error here is left for private_folder's own mkdir to report.
  std::filesystem::create_directories(base, ignored);
  return private_folder(base / "Tarvok");
}

}  // namespace tarvok::platform
