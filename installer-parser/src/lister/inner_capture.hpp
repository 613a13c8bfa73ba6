#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/inner_archive.hpp"
#include "listing/account.hpp"
#include "nsis/file_data.hpp"

namespace tarvok::lister {

// An inner archive is held whole up to this size; a larger one keeps its first kInnerArchiveHead
// bytes and its last kInnerArchiveHold bytes.
inline constexpr std::uint64_t kInnerArchiveHold = 64ULL << 20;
inline constexpr std::uint64_t kInnerArchiveHead = 64ULL << 10;

// Keeps, while an inner archive's block is decoded front to back, what listing its members
// needs: a zip's end record and central directory and a 7z's start header, next header and packed
// header all lie in the archive's head or tail, so no archive costs more memory than the hold.
// The archive is listed as soon as its block is complete and its bytes are let go; the bytes and
// then the members are held within the listing's account.
class InnerCapture final : public nsis::BlockSink {
 public:
  explicit InnerCapture(listing::ListingAccount& account)
      : account_(account), bytes_(account), members_(account) {}
  void write(ByteView piece) override;
  void complete() override;

  // The members, or the reason (a Chinese text) why they cannot be listed. `read` is the outcome
  // of reading the block. Called once, after the pass. Nothing, when the account could not hold
  // the archive or its members: the listing's one memory warning says so.
  std::optional<Result<inner::InnerMembers>> members(const Status& read);

 private:
  // Room for `size` bytes in the ring; false when the account refuses, and everything is let go.
  bool reserve_ring(std::size_t size);
  void let_go();

  listing::ListingAccount& account_;
  listing::AccountHold bytes_;
  listing::AccountHold members_;
  bool refused_ = false;
  std::optional<Result<inner::InnerMembers>> listed_;
  Bytes head_;  // only once the archive outgrew the hold
  Bytes ring_;  // the archive while it fits the hold, then its last bytes, oldest at `next_`
  std::size_t next_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tarvok::lister
