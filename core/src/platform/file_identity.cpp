#include "platform/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tarvok::platform {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

Result<FileState> descriptor_state(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("fstat", errno));
  return FileState{
      identity_of(st), static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace tarvok::platform
