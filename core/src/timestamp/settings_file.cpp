#include "timestamp/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.hpp"
#include "platform/cache_dir.hpp"

namespace tarvok::timestamp {

FileText read_whole_file(const std::filesystem::path& path) {
  // The settings file sits in the data folder: read through the folder's checked descriptor, and
  // a link placed there is not followed.
  const std::filesystem::path file = platform::through_checked_folder(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {e == ENOENT || e == ENOTDIR ? ReadState::Missing : ReadState::Failed, {}, e};
  }
  Result<std::string> text = read_to_end(fd);
  ::close(fd);
  if (!text) return {ReadState::Failed, {}, text.error().os_errno().value_or(EIO)};
  return {ReadState::Ok, std::move(*text), 0};
}

}  // namespace tarvok::timestamp
