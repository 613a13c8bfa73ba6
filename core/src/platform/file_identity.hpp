#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarvok::platform {

// Which file a path led to: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

// A file as it stood at one moment: any write, truncation or change of its attributes since then
// moves its change time, and a file put in its place has another identity. The default state is
// no file at all, which no file that exists ever equals.
struct FileState {
  bool exists = false;
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t change_time_ns = 0;
  // Unlike the change time, left alone by a rename.
  std::int64_t modify_time_ns = 0;
  bool operator==(const FileState&) const = default;
};

// The state a stat call found.
FileState state_of(const struct stat& st);

// The regular file the path leads to, links followed; none for anything else or nothing.
std::optional<FileIdentity> regular_file_identity(const std::string& path);

// The file an open descriptor (or a handle that only names it) refers to, as it stands now.
Result<FileState> descriptor_state(int fd);
// Whether the descriptor's file still stands as `expected` found it: the one comparison that
// tells a file from what it was.
Result<bool> descriptor_unchanged(int fd, const FileState& expected);

}  // namespace tarvok::platform
