#pragma once

// Whole reads and writes on a descriptor: retried after a signal and after a short count, so no
// caller writes its own loop. Failures carry the OS text and errno.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

// Every byte, at the descriptor's position.
Status write_all(int fd, ByteView bytes);
// Every byte at `offset`; the descriptor's position stays where it was.
Status write_all_at(int fd, std::uint64_t offset, ByteView bytes);
// Fills `out` from `offset`; a file that ends first fails with "文件提前结束（偏移 {:#x}）".
Status read_all_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Everything from the descriptor's position to the end of the file, or its first `limit` bytes.
Result<std::string> read_to_end(int fd, std::size_t limit = SIZE_MAX);

}  // namespace tarvok
