#pragma once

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

// The regular file the path leads to, links followed; none for anything else or nothing.
std::optional<FileIdentity> regular_file_identity(const std::string& path);

// The file an open descriptor refers to.
Result<FileIdentity> descriptor_identity(int fd);

}  // namespace tarvok::platform
