#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/random_access.hpp"

namespace tarvok {

struct PatchWrite {
  std::uint64_t offset = 0;
  Bytes data;
};

// Applies writes in order and then sets the final length, all or nothing: the bytes each write
// covers are kept first, and any failure (a full disk, an I/O error) puts them back and restores
// the original length, so the caller's file is as it was. The file only shrinks at the very end.
Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length = std::nullopt);

}  // namespace tarvok
