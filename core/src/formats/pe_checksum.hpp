#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace tarvok {

// The PE image checksum: the file's 16-bit little-endian words (the CheckSum field counted as
// zero by the caller) summed with end-around carry, plus the file length. Words go into a 64-bit
// accumulator and are folded once at the end, which gives the same value as folding after every
// word. Chunks may split a word.
class PeChecksum {
 public:
  void update(ByteView bytes);
  std::uint32_t finish(std::uint64_t file_length) const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // a low byte is waiting for its high byte
  std::uint8_t pending_ = 0;
};

// The reference form that folds after every word; kept for tests.
std::uint32_t pe_checksum_fold_every_step(ByteView file, std::uint64_t file_length);

}  // namespace tarvok
