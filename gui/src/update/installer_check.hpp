#pragma once

// Whether a downloaded file can be the installer: an ELF executable whose own header tables lie
// inside the file, so a body cut short is not taken for a program.

namespace tarvok::update {

// Reads the descriptor positionally; its offset is left alone.
bool is_complete_elf(int fd);

}  // namespace tarvok::update
