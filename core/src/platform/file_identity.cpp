/*
 * Turns stat results into FileState values, so that a file can be compared with itself at another
 * moment by device, inode, size and times.
 */
#include "platform/file_identity.hpp"

#include <cerrno>

namespace tarvok::platform {

FileState state_of(const struct stat& st) {
  // Times become nanoseconds: tv_sec 2 with tv_nsec 5 gives 2000000005.
  return FileState{
      true,
      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file gives the target's identity.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return state_of(st).identity;
}

Result<FileState> descriptor_state(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("fstat", errno));
  return state_of(st);
}

Result<bool> descriptor_unchanged(int fd, const FileState& expected) {
  TRY_ASSIGN(const FileState now, descriptor_state(fd));
  return now == expected;
}

}  // namespace tarvok::platform
