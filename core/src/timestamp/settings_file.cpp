#include "timestamp/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.hpp"

namespace tarvok::timestamp {

FileText read_whole_file(const std::filesystem::path& path) {
  // The settings file sits in the data folder: a link placed there is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
