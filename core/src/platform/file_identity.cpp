#include "platform/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tarvok::platform {

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileIdentity> descriptor_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("fstat", errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tarvok::platform
