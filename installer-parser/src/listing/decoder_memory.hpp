#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "listing/account.hpp"

// What a decoder's own state costs a listing: the decoders of every installer format take it from
// the listing's account, the LZMA dictionary cut to what the account allows.
namespace tarvok::listing {

// The account that pays for a decoder's state (the bzip2 block, the inflate window, the LZMA
// dictionary), and how much of its memory left the decoder may take at most.
struct DecoderCharge {
  ListingAccount* account = nullptr;
  std::uint64_t share = UINT64_MAX;
};

// A decoder whose output the reading itself needs (a header, its records) takes at most half of
// what is left, so that a large LZMA dictionary leaves room for what is kept.
inline DecoderCharge half_share(ListingAccount& account) {
  return {&account, account.memory_left() / 2};
}

// The inflate window of 32 KiB and zlib's state of about 7 KiB: fixed whatever the stream.
inline constexpr std::uint64_t kInflateStateMemory = 40 * 1024;

// The dictionary an LZMA decoder was given, beside the one its stream declares.
struct LzmaDictionary {
  std::uint64_t declared = 0;
  std::uint32_t size = 0;
  bool cut_by_memory = false;

  // A data error may then be a reference back past the dictionary rather than corrupt data.
  bool may_refer_past() const { return cut_by_memory && size < declared; }
  // The words of a data error after such a cut, the same for every format.
  std::string past_text() const;
  // The bound that cut it.
  ListingBound bound() const;
};

// Sets `options.dict_size` to the smallest of `declared`, `limit` (past which the stream is never
// read) and, with a charge, what its share leaves after the decoder's fixed state, whose whole
// memory `hold` then takes from the account. Fails, worded, when the account has no room.
Result<LzmaDictionary> hold_lzma_dictionary(lzma_options_lzma& options, std::uint64_t declared,
                                            std::uint64_t limit, const DecoderCharge& charge,
                                            AccountHold& hold);

}  // namespace tarvok::listing
