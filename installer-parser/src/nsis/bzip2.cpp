#include "nsis/bzip2.hpp"

#include <sys/mman.h>
#include <algorithm>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nsis/errors.hpp"

namespace tarvok::nsis {
namespace {

constexpr std::uint32_t kBlockSize = 900000;
constexpr std::uint32_t kMaxOrigPtr = 900010;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLength = 20;
constexpr std::uint32_t kMaxSelectors = 18002;
constexpr int kGroupSize = 50;
static_assert(kBzip2StateMemory >= kBlockSize * (sizeof(std::uint64_t) + 1) + kMaxSelectors);

// Bits most significant first. Reading past the end gives zero bits and marks
// the reader short, which the decoder checks before it trusts what it read. An
// input that cannot be read further counts as its end.
class BitReader {
 public:
  explicit BitReader(InputFeed& input) : input_(input) {}

  // Tops the buffer up to at least `n` bits (n <= 57) where the input still has
  // them; filling whole bytes at a time keeps the per-symbol reads free of
  // input checks.
  void fill(int n) {
    while (count_ < n) {
      if (position_ >= piece_.size() && !refill()) return;
      const std::size_t take = std::min<std::size_t>((64 - count_) / 8, piece_.size() - position_);
      for (std::size_t i = 0; i < take; ++i) buffer_ = (buffer_ << 8) | piece_[position_ + i];
      position_ += take;
      count_ += static_cast<int>(take * 8);
    }
  }
  // The next `n` bits after fill(n), the missing ones past the end as zeros.
  std::uint32_t peek(int n) const {
    const std::uint64_t v = count_ >= n ? buffer_ >> (count_ - n) : buffer_ << (n - count_);
    return static_cast<std::uint32_t>(v & ((1ULL << n) - 1));
  }
  void skip(int n) {
    if (count_ < n) {
      short_ = true;
      return;
    }
    count_ -= n;
  }
  std::uint32_t bits(int n) {
    fill(n);
    if (count_ < n) {
      short_ = true;
      return 0;
    }
    count_ -= n;
    return static_cast<std::uint32_t>((buffer_ >> count_) & ((1ULL << n) - 1));
  }
  bool bit() { return bits(1) != 0; }
  bool exhausted() { return count_ < 8 && position_ >= piece_.size() && !refill(); }
  bool is_short() const { return short_; }

 private:
  bool refill() {
    if (done_) return false;
    auto piece = input_.next();
    if (!piece || piece->empty()) {
      done_ = true;
      return false;
    }
    piece_ = *piece;
    position_ = 0;
    return true;
  }

  InputFeed& input_;
  WindowView piece_;
  bool done_ = false;
  std::size_t position_ = 0;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  bool short_ = false;
};

// The first failure of a block wins; later steps stop as soon as one is set.
class Failure {
 public:
  bool set(std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return false;
  }
  bool failed() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Codes up to this many bits are decoded by one look-up; longer ones by the
// canonical limits.
constexpr int kLookupBits = 10;
// A look-up entry: the code's length above the low 16 bits, its symbol (or
// kBadIndex) below; 0 for a prefix that starts a longer code.
constexpr std::uint32_t kBadIndex = 0xFFFF;

struct HuffmanTable {
  std::array<std::int32_t, kMaxCodeLength + 2> limit{};
  std::array<std::int32_t, kMaxCodeLength + 2> base{};
  std::array<std::int32_t, kMaxAlpha> perm{};
  std::array<std::uint32_t, 1u << kLookupBits> lookup{};
  int min_length = 0;
  int symbols = 0;
};

// The symbol of code `vec` of length `len`, or kBadIndex.
std::uint32_t symbol_at(const HuffmanTable& t, std::int32_t vec, int len) {
  const std::int32_t index = vec - t.base[len];
  return index < 0 || index >= t.symbols ? kBadIndex : static_cast<std::uint32_t>(t.perm[index]);
}

// Canonical decoding tables as the block format defines them (code lengths 1 to
// 20).
void build_table(HuffmanTable& t, const std::array<std::uint8_t, kMaxAlpha>& lengths, int alpha) {
  int min_len = 32;
  int max_len = 0;
  for (int i = 0; i < alpha; ++i) {
    min_len = std::min<int>(min_len, lengths[i]);
    max_len = std::max<int>(max_len, lengths[i]);
  }
  int pp = 0;
  for (int len = min_len; len <= max_len; ++len) {
    for (int s = 0; s < alpha; ++s) {
      if (lengths[s] == len) t.perm[pp++] = s;
    }
  }
  std::array<std::int32_t, kMaxCodeLength + 2> count{};
  for (int i = 0; i < alpha; ++i) count[lengths[i] + 1]++;
  for (int i = 1; i < kMaxCodeLength + 2; ++i) count[i] += count[i - 1];
  // count[len] is now the number of codes shorter than len.
  std::int32_t vec = 0;
  for (int len = min_len; len <= max_len; ++len) {
    vec += count[len + 1] - count[len];
    t.limit[len] = vec - 1;
    vec <<= 1;
  }
  for (int len = min_len + 1; len <= max_len; ++len) {
    t.base[len] = ((t.limit[len - 1] + 1) << 1) - count[len];
  }
  t.base[min_len] = 0;
  // No code is longer than max_len: reading on runs into the length check.
  for (int len = max_len + 1; len < kMaxCodeLength + 2; ++len) t.limit[len] = -1;
  t.min_length = min_len;
  t.symbols = alpha;
  // Each prefix walks the same limits as the bit-by-bit reading, so a malformed
  // set of lengths decodes (or fails) the same either way.
  for (std::uint32_t prefix = 0; prefix < t.lookup.size(); ++prefix) {
    std::uint32_t entry = 0;
    for (int len = min_len; len <= kLookupBits; ++len) {
      const auto code = static_cast<std::int32_t>(prefix >> (kLookupBits - len));
      if (code <= t.limit[len]) {
        entry = (static_cast<std::uint32_t>(len) << 16) | symbol_at(t, code, len);
        break;
      }
    }
    t.lookup[prefix] = entry;
  }
}

// The next symbol, or -1 after recording why there is none.
int decode_symbol(BitReader& in, const HuffmanTable& t, Failure& failure) {
  in.fill(kMaxCodeLength);
  const std::uint32_t entry = t.lookup[in.peek(kLookupBits)];
  int len = static_cast<int>(entry >> 16);
  std::uint32_t symbol = entry & 0xFFFF;
  if (len == 0) {
    const std::uint32_t code = in.peek(kMaxCodeLength);
    len = std::max(t.min_length, kLookupBits + 1);
    while (true) {
      if (len > kMaxCodeLength) return failure.set("Huffman code length exceeds 20"), -1;
      const auto vec = static_cast<std::int32_t>(code >> (kMaxCodeLength - len));
      if (vec <= t.limit[len]) {
        symbol = symbol_at(t, vec, len);
        break;
      }
      ++len;
    }
  }
  in.skip(len);
  if (in.is_short()) return failure.set("unexpected end of input"), -1;
  if (symbol == kBadIndex) return failure.set("Huffman decoded index out of range"), -1;
  return static_cast<int>(symbol);
}

class Decoder final : public StreamDecoder {
 public:
  Decoder(InputFeed& input, bool randomised_bit) : in_(input), randomised_bit_(randomised_bit) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    out_ = out.data();
    room_ = out.size();
    written_ = 0;
    while (written_ < room_) {
      if (block_pending()) {
        emit_block();
        continue;
      }
      if (finished_) break;
      // Four equal bytes ask for a count byte after them, which the block must hold.
      if (same_ == 4)
        return failed("block ends inside a run: four equal bytes without their count");
      const std::uint32_t marker = in_.bits(8);
      if (in_.is_short()) return failed("unexpected end of input");
      if (marker == 0x17) {
        finished_ = true;
        break;
      }
      if (marker != 0x31) {
        return failed(fmt::format("invalid block header 0x{:02X} (expected 0x31 or 0x17)", marker));
      }
      if (!read_block()) return failed(failure_.message());
    }
    return written_;
  }

  bool finished() const override { return finished_; }
  // Stopped exactly at a block's end: the stream goes on only when another
  // block follows.
  bool more_after_stop() override {
    if (finished_) return false;
    return block_pending() || (!in_.exhausted() && in_.bits(8) != 0x17);
  }

 private:
  static tl::unexpected<Error> failed(std::string_view message) {
    return fail(decompression_failed("bzip2", message));
  }
  bool block_pending() const { return emitted_ < nblock_ || run_left_ > 0; }
  bool short_input() { return in_.is_short() && failure_.set("unexpected end of input"); }

  bool read_block() {
    if (randomised_bit_ && in_.bit()) return failure_.set("randomised blocks are not supported");
    const std::uint32_t orig_ptr = in_.bits(24);
    if (in_.is_short()) return failure_.set("unexpected end of input");
    if (orig_ptr > kMaxOrigPtr)
      return failure_.set(fmt::format("origPtr out of range: {}", orig_ptr));

    std::array<std::uint8_t, 256> seq_to_unseq{};
    int in_use = 0;
    const std::uint32_t used16 = in_.bits(16);
    for (int i = 0; i < 16; ++i) {
      if (!(used16 & (0x8000u >> i))) continue;
      const std::uint32_t used = in_.bits(16);
      for (int j = 0; j < 16; ++j) {
        if (used & (0x8000u >> j)) seq_to_unseq[in_use++] = static_cast<std::uint8_t>(i * 16 + j);
      }
    }
    if (in_.is_short()) return failure_.set("unexpected end of input");
    if (in_use == 0) return failure_.set("no symbols in use");
    const int alpha = in_use + 2;

    const int groups = static_cast<int>(in_.bits(3));
    const std::uint32_t selector_count = in_.bits(15);
    if (in_.is_short()) return failure_.set("unexpected end of input");
    if (groups < 2 || groups > kMaxGroups) {
      return failure_.set(fmt::format("nGroups out of range: {}", groups));
    }
    if (selector_count < 1) return failure_.set("nSelectors < 1");
    // A block needs at most kMaxSelectors; the field holds more, which are read and checked but
    // never used, as the format's own decoder does.
    std::array<std::uint8_t, kMaxGroups> mtf_groups{};
    for (int i = 0; i < groups; ++i) mtf_groups[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t used_selectors = std::min(selector_count, kMaxSelectors);
    selectors_.resize(used_selectors);
    for (std::uint32_t i = 0; i < selector_count; ++i) {
      int j = 0;
      while (in_.bit()) {
        if (++j >= groups) return failure_.set("selector MTF value >= nGroups");
      }
      const std::uint8_t chosen = mtf_groups[j];
      for (; j > 0; --j) mtf_groups[j] = mtf_groups[j - 1];
      mtf_groups[0] = chosen;
      if (i < used_selectors) selectors_[i] = chosen;
    }
    if (short_input()) return false;

    std::array<HuffmanTable, kMaxGroups> tables;
    for (int t = 0; t < groups; ++t) {
      std::array<std::uint8_t, kMaxAlpha> lengths{};
      int length = static_cast<int>(in_.bits(5));
      for (int s = 0; s < alpha; ++s) {
        while (true) {
          if (short_input()) return false;
          if (length < 1 || length > kMaxCodeLength) {
            return failure_.set(fmt::format("code length out of range: {}", length));
          }
          if (!in_.bit()) break;
          length += in_.bit() ? -1 : 1;
        }
        lengths[s] = static_cast<std::uint8_t>(length);
      }
      build_table(tables[t], lengths, alpha);
    }

    // Symbols: MTF positions with RUNA/RUNB runs, up to the end-of-block
    // symbol.
    // Left unset: every entry below nblock is written before it is read, so a stream of small
    // blocks touches only the pages its blocks use.
    if (!tt_) {
      tt_ = std::make_unique_for_overwrite<std::uint64_t[]>(kBlockSize);
      block_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
    }
    std::array<std::uint32_t, 256> counts{};
    std::array<std::uint8_t, 256> mtf{};
    for (int i = 0; i < 256; ++i) mtf[i] = static_cast<std::uint8_t>(i);
    const int end_of_block = in_use + 1;
    std::uint32_t nblock = 0;
    std::uint32_t group_index = 0;
    int group_left = 0;
    const HuffmanTable* table = nullptr;
    std::uint64_t run = 0;
    std::uint64_t run_weight = 1;
    while (true) {
      if (group_left == 0) {
        if (group_index >= used_selectors) return failure_.set("ran out of selectors");
        table = &tables[selectors_[group_index++]];
        group_left = kGroupSize;
      }
      --group_left;
      const int symbol = decode_symbol(in_, *table, failure_);
      if (symbol < 0) return false;
      if (symbol <= 1) {
        // RUNA adds 1 x weight, RUNB 2 x weight.
        run += run_weight << symbol;
        run_weight <<= 1;
        if (run > kBlockSize) return failure_.set("block overflow during RLE expansion");
        continue;
      }
      if (run > 0) {
        if (run > kBlockSize - nblock) return failure_.set("block overflow during RLE expansion");
        const std::uint8_t byte = seq_to_unseq[mtf[0]];
        counts[byte] += static_cast<std::uint32_t>(run);
        std::fill_n(tt_.get() + nblock, run, byte);
        nblock += static_cast<std::uint32_t>(run);
        run = 0;
        run_weight = 1;
      }
      if (symbol == end_of_block) break;
      if (nblock >= kBlockSize) return failure_.set("block overflow");
      const int position = symbol - 1;
      const std::uint8_t value = mtf[position];
      for (int k = position; k > 0; --k) mtf[k] = mtf[k - 1];
      mtf[0] = value;
      const std::uint8_t byte = seq_to_unseq[value];
      counts[byte]++;
      tt_[nblock++] = byte;
    }

    // Inverse Burrows-Wheeler transform: link every position to its successor.
    std::array<std::uint32_t, 257> cftab{};
    for (int i = 0; i < 256; ++i) cftab[i + 1] = cftab[i] + counts[i];
    if (cftab[256] != nblock) {
      return failure_.set(
          fmt::format("cftab inconsistency: cftab[256]={} but nblock={}", cftab[256], nblock));
    }
    if (orig_ptr >= nblock) {
      return failure_.set(fmt::format("origPtr {} out of range for nblock {}", orig_ptr, nblock));
    }
    std::uint64_t* const tt = tt_.get();
    for (std::uint32_t i = 0; i < nblock; ++i) {
      const auto byte = static_cast<std::uint8_t>(tt[i] & 0xFF);
      const std::uint32_t before = cftab[byte]++;
      tt[before] |= std::uint64_t{i} << 8;
      tt[i] |= std::uint64_t{before} << 32;
    }
    // A sound block is one cycle of links that ends at orig_ptr. It is walked from both ends at
    // once: each step waits on a read from anywhere in the block, and two independent walks
    // wait together. Every link is below nblock by construction (cftab adds up to it).
    std::uint8_t* const bytes = block_.get();
    std::uint32_t forward = static_cast<std::uint32_t>(tt[orig_ptr] >> 8) & 0xFFFFFF;
    std::uint32_t backward = orig_ptr;
    const std::uint32_t half = nblock / 2;
    for (std::uint32_t i = 0; i < half; ++i) {
      const std::uint64_t ahead = tt[forward];
      const std::uint64_t behind = tt[backward];
      bytes[i] = static_cast<std::uint8_t>(ahead);
      bytes[nblock - 1 - i] = static_cast<std::uint8_t>(behind);
      forward = static_cast<std::uint32_t>(ahead >> 8) & 0xFFFFFF;
      backward = static_cast<std::uint32_t>(behind >> 32);
    }
    if (nblock % 2) bytes[half] = static_cast<std::uint8_t>(tt[forward]);
    // The two walks meet when the links are one cycle through the whole block. A block that
    // repeats itself (zeros after the first run-length step) is several equal cycles instead,
    // and its bytes are the forward walk of nblock steps, which leads back to orig_ptr. Without
    // the block checksums of the plain format, a walk that does not is the sign of a damaged
    // block, whose bytes would be made up.
    const bool met = nblock % 2 ? forward == backward
                                : static_cast<std::uint32_t>(tt[forward] >> 32) == backward;
    if (!met) {
      std::uint32_t at = orig_ptr;
      for (std::uint32_t i = 0; i < nblock; ++i) {
        at = static_cast<std::uint32_t>(tt[at] >> 8) & 0xFFFFFF;
        bytes[i] = static_cast<std::uint8_t>(tt[at]);
      }
      if (at != orig_ptr)
        return failure_.set("damaged block: its links do not lead back to origPtr");
    }
    nblock_ = nblock;
    emitted_ = 0;
    last_ = -1;
    same_ = 0;
    run_left_ = 0;
    return true;
  }

  // The final run-length step: four equal bytes and a count byte make a run. The state is
  // worked on in locals: every output byte stored could otherwise alias it.
  void emit_block() {
    std::uint8_t* const out = out_;
    const std::uint8_t* const bytes = block_.get();
    const std::size_t room = room_;
    std::size_t written = written_;
    std::uint32_t emitted = emitted_;
    std::uint32_t run_left = run_left_;
    int last = last_;
    int same = same_;
    while (written < room) {
      if (run_left > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(run_left, room - written));
        std::memset(out + written, run_byte_, n);
        written += n;
        run_left -= n;
        continue;
      }
      if (emitted == nblock_) break;
      const std::uint8_t byte = bytes[emitted++];
      if (same == 4) {
        run_byte_ = static_cast<std::uint8_t>(last);
        run_left = byte;
        same = 0;
        last = -1;
        continue;
      }
      if (byte == last) {
        ++same;
      } else {
        same = 1;
        last = byte;
      }
      out[written++] = byte;
    }
    written_ = written;
    emitted_ = emitted;
    run_left_ = run_left;
    last_ = last;
    same_ = same;
  }

  BitReader in_;
  bool randomised_bit_;
  std::uint8_t* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t written_ = 0;
  bool finished_ = false;
  Failure failure_;
  std::vector<std::uint8_t> selectors_;
  // Per position: its byte, the position after it (bits 8 to 31) and the one before (from bit 32).
  std::unique_ptr<std::uint64_t[]> tt_;
  std::unique_ptr<std::uint8_t[]> block_;  // the block's bytes before the final run-length step
  std::uint32_t nblock_ = 0;
  std::uint32_t emitted_ = 0;  // of the block's bytes
  int last_ = -1;
  int same_ = 0;
  std::uint32_t run_left_ = 0;
  std::uint8_t run_byte_ = 0;
};

}  // namespace

std::unique_ptr<StreamDecoder> make_bzip2_decoder(InputFeed& input, bool randomised_bit) {
  return std::make_unique<Decoder>(input, randomised_bit);
}

}  // namespace tarvok::nsis
