#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/inner_archive.hpp"
#include "nsis/file_data.hpp"

namespace tarvok::lister {

// An inner archive is held whole up to this size; a larger one keeps its first kInnerArchiveHead
// bytes and its last kInnerArchiveHold bytes.
inline constexpr std::uint64_t kInnerArchiveHold = 64ULL << 20;
inline constexpr std::uint64_t kInnerArchiveHead = 64ULL << 10;

// Keeps, while an inner archive's block is decoded front to back, what listing its members
// needs: a zip's end record and central directory and a 7z's start header, next header and packed
// header all lie in the archive's head or tail, so no archive costs more memory than the hold.
class InnerCapture final : public nsis::BlockSink {
 public:
  void write(ByteView piece) override;

  // The members, or the reason (a Chinese text) why they cannot be listed. `read` is the outcome
  // of reading the block; `limits` what listing them may cost. Called once, after the last write.
  Result<inner::InnerMembers> members(const Status& read, const inner::InnerLimits& limits);

 private:
  Bytes head_;  // only once the archive outgrew the hold
  Bytes ring_;  // the archive while it fits the hold, then its last bytes, oldest at `next_`
  std::size_t next_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tarvok::lister
