#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/inner_archive.hpp"
#include "nsis/file_data.hpp"

namespace tarvok::lister {

// An inner archive's bytes are held whole only up to this size.
inline constexpr std::uint64_t kInnerArchiveHold = 64ULL << 20;

// Keeps, while an inner archive's block is decoded, what listing its members needs: the whole
// archive up to kInnerArchiveHold bytes; beyond that only its length, and the archive is given up
// with a reason, so no archive costs more memory than the hold.
class InnerCapture final : public nsis::BlockSink {
 public:
  void write(ByteView piece) override;

  // The members, or the reason (a Chinese text) why they cannot be listed. `read` is the outcome
  // of reading the block.
  Result<inner::InnerMembers> members(const Status& read) const;

 private:
  Bytes bytes_;
  std::uint64_t length_ = 0;
};

}  // namespace tarvok::lister
