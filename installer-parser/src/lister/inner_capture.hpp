#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/inner_archive.hpp"
#include "lister/nsis_listing.hpp"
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
  void expect(std::uint64_t size) override;
  void write(ByteView piece) override;
  void complete() override;
  // The ring while it moves to the whole hold from just under half of it, and the head.
  std::uint64_t most_held() const override {
    return kInnerArchiveHold + kInnerArchiveHold / 2 + kInnerArchiveHead;
  }

  // The members, or the reason (a Chinese text) why they are not listed. `read` is the outcome of
  // reading the block. Called once, after the pass.
  InnerOutcome members(const Status& read);

 private:
  // Room for `size` bytes in the ring; false when the account has no room, and everything is let
  // go.
  bool reserve_ring(std::size_t size);
  // Raises `hold` to `total`. Without room nothing is charged, so the listing is not marked short
  // of what the installer declares: the archive's own warning names what did not fit.
  bool hold(listing::AccountHold& hold, std::uint64_t total);
  void let_go();

  listing::ListingAccount& account_;
  listing::AccountHold bytes_;
  listing::AccountHold members_;
  bool refused_ = false;
  // What the capture asked for when the account had no room, and what others held then.
  std::uint64_t wanted_ = 0;
  std::uint64_t others_ = 0;
  std::uint64_t expected_ = 0;  // the ring's size when the block's length is known up front
  std::optional<Result<inner::InnerMembers>> listed_;
  Bytes head_;  // only once the archive outgrew the hold
  Bytes ring_;  // the archive while it fits the hold, then its last bytes, oldest at `next_`
  std::size_t next_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tarvok::lister
