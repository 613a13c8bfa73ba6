/*
 * Computes the PE image checksum from chunks of any length. `update` sums little-endian 16-bit
 * words into a 64-bit accumulator. A lone trailing byte waits in `pending_`/`odd_` until the next
 * chunk supplies its high byte. `finish` adds any leftover byte as a low byte, folds once and adds
 * the length, while `pe_checksum_fold_every_step` folds after each word for comparison.
 */
#include "formats/pe_checksum.hpp"

#include <bit>
#include <cstring>

namespace tarvok {
namespace {

static_assert(std::endian::native == std::endian::little, "words are loaded in host order");

// Adds the bits above 15 back into the low half until none remain; e.g. 0x1FFFF becomes 0xFFFF + 1
// = 0x10000, then 0x0 + 1 = 0x1.
std::uint32_t fold(std::uint64_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

void PeChecksum::update(ByteView b) {
  std::size_t i = 0;
  if (odd_ && !b.empty()) {
    // The waiting byte is the low byte of the word and this chunk's first byte is its high byte,
    // so a word split across two calls sums as if it had arrived whole.
    sum_ += pending_ | (std::uint32_t{b[0]} << 8);
    odd_ = false;
    i = 1;
  }
  // Four words at a time; 2^48 such additions would be needed to overflow the accumulator.
  std::uint64_t sum = sum_;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + i, 8);
    // Each 16-bit lane of the host-order load is one little-endian word, which holds only because
    // the static_assert above pins the host to little-endian.
    sum += (v & 0xFFFF) + ((v >> 16) & 0xFFFF) + ((v >> 32) & 0xFFFF) + (v >> 48);
  }
  for (; i + 2 <= b.size(); i += 2) sum += b[i] | (std::uint32_t{b[i + 1]} << 8);
  sum_ = sum;
  if (i < b.size()) {
    pending_ = b[i];
    odd_ = true;
  }
}

std::uint32_t PeChecksum::finish(std::uint64_t file_length) const {
  std::uint64_t sum = sum_ + (odd_ ? pending_ : 0);
  return fold(sum) + static_cast<std::uint32_t>(file_length);
}

std::uint32_t pe_checksum_fold_every_step(ByteView b, std::uint64_t file_length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t word = b[i] | (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<std::uint32_t>(file_length);
}

}  // namespace tarvok
