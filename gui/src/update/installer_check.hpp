#pragma once

// Whether a downloaded file can be the installer: an ELF executable whose own header tables and
// loaded segments lie inside the file, so a body cut short is not taken for a program.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarvok::update {

// Reads the descriptor positionally; its offset is left alone.
bool is_complete_elf(int fd);

// What identifies the content of a checked installer.
struct InstallerIdentity {
  std::uint64_t size = 0;
  Bytes sha256;
};

// The size and SHA-256 of the plain file open on `fd`, read positionally; nothing when it is
// not a plain file or cannot be read.
std::optional<InstallerIdentity> installer_identity(int fd);

}  // namespace tarvok::update
