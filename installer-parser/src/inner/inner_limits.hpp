#pragma once

#include <cstdint>

// What reading one inner archive may cost, whatever the archive declares: how many of each thing
// it keeps, the memory it holds and the bytes its headers decode.
namespace tarvok::inner {

// Entries read from one archive at most, folders and anti-items counted: a tiny archive can declare
// millions.
inline constexpr std::uint64_t kMaxInnerEntries = 100'000;
// 7z blocks and their packed streams kept at most: a file needs one block, a block rarely more
// than four streams.
inline constexpr std::uint64_t kMaxInnerBlocks = kMaxInnerEntries;
inline constexpr std::uint64_t kMaxInnerPackStreams = 4 * kMaxInnerEntries;
// The memory one reading may hold at once when the caller gives no other figure.
inline constexpr std::uint64_t kInnerMemory = 64ULL << 20;
// A longer path is no Windows path: such an entry is skipped.
inline constexpr std::uint64_t kMaxPathUnits = 32'767;

struct InnerLimits {
  std::uint64_t entries = kMaxInnerEntries;
  // Bytes the reading may hold at once: decoded headers, blocks, entries and their names.
  std::uint64_t memory = kInnerMemory;
  // What decoding may still produce, shared with the rest of the listing and lowered by what
  // the headers decode; none: not bounded.
  std::uint64_t* decode_left = nullptr;
};

// What ended a reading before all the entries an archive declares.
enum class InnerBound : std::uint8_t { None, Entries, Blocks, PackStreams, Memory };

// Memory a reading may still take: every allocation for what an archive declares is taken here
// before it is made.
class MemoryLeft {
 public:
  explicit MemoryLeft(std::uint64_t bytes) : left_(bytes) {}
  std::uint64_t left() const { return left_; }
  [[nodiscard]] bool take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  void give(std::uint64_t bytes) { left_ += bytes; }
  // How many items of `each` bytes fit, at most `wanted`; nothing is taken.
  std::uint64_t fitting(std::uint64_t wanted, std::uint64_t each) const {
    return each == 0 || wanted <= left_ / each ? wanted : left_ / each;
  }

 private:
  std::uint64_t left_;
};

}  // namespace tarvok::inner
