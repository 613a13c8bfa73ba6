#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarvok::inner {

// An archive's bytes as far as they are held: its first bytes and its last ones. An archive held
// whole has both pieces equal to all of it; one too large to hold loses the bytes between, which
// listing a zip (end record and central directory) or a 7z (start header, next header and its
// packed form, written last) does not need.
struct ArchiveWindow {
  ByteView head;           // from offset 0
  ByteView tail;           // ending at the archive's end
  std::uint64_t size = 0;  // of the whole archive

  static ArchiveWindow whole(ByteView bytes) { return {bytes, bytes, bytes.size()}; }
  std::uint64_t tail_offset() const { return size - tail.size(); }
  // The bytes [offset, offset + length) when one piece holds all of them.
  std::optional<ByteView> bytes(std::uint64_t offset, std::uint64_t length) const {
    if (offset <= head.size() && length <= head.size() - offset) {
      return head.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    const std::uint64_t base = tail_offset();
    if (offset >= base && offset - base <= tail.size() && length <= tail.size() - (offset - base)) {
      return tail.subspan(static_cast<std::size_t>(offset - base),
                          static_cast<std::size_t>(length));
    }
    return std::nullopt;
  }
};

}  // namespace tarvok::inner
