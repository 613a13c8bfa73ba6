#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "listing/account.hpp"

// The encodings of the 7z header: property ids, numbers, bit vectors and digests, read through a
// bounds-checked cursor; every count is checked against the bytes left before it is used.
namespace tarvok::inner::sevenzip {

enum Id : std::uint64_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

inline tl::unexpected<Error> bad(std::string_view why) {
  return fail(fmt::format("7z 头部：{}", why));
}

// The header is sound as far as it was read; a bound of the listing's own, named by `bound`,
// stopped the reading.
inline tl::unexpected<Error> past_bound(std::string_view why, std::string bound) {
  return fail(Error(fmt::format("7z 头部：{}", why)).with(listing::ListingBound{std::move(bound)}));
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, bool& overflow) {
  if (a > UINT64_MAX - b) overflow = true;
  return a + b;
}

// A bit vector read in place, most significant bit first within each byte; bits past its end
// read as clear. "All set" vectors hold no bytes.
class BitView {
 public:
  BitView() = default;
  BitView(ByteView packed, std::uint64_t size) : packed_(packed), size_(size) {}
  static BitView all_set(std::uint64_t size) {
    BitView out;
    out.size_ = size;
    out.all_ = true;
    return out;
  }

  std::uint64_t size() const { return size_; }
  bool operator[](std::uint64_t i) const {
    if (i >= size_) return false;
    return all_ || ((packed_[i / 8] >> (7 - i % 8)) & 1) != 0;
  }
  std::uint64_t count() const {
    if (all_) return size_;
    const std::uint64_t whole = size_ / 8;
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < whole; ++i)
      n += static_cast<std::uint64_t>(std::popcount(packed_[i]));
    if (size_ % 8 != 0) {
      n += static_cast<std::uint64_t>(
          std::popcount(static_cast<std::uint8_t>(packed_[whole] >> (8 - size_ % 8))));
    }
    return n;
  }

 private:
  ByteView packed_;
  std::uint64_t size_ = 0;
  bool all_ = false;
};

// The 7z header's own encodings over a bounds-checked cursor.
class HeaderCursor {
 public:
  explicit HeaderCursor(ByteView data) : cursor_(ByteReader(data)) {}

  std::uint64_t remaining() const { return cursor_.remaining(); }
  // The bytes not read yet, for reading a part of the header again.
  ByteView rest() const { return *cursor_.reader().bytes(cursor_.position(), remaining()); }

  Result<std::uint8_t> byte() { return ended(cursor_.u8()); }
  Result<ByteView> bytes(std::uint64_t n) { return ended(cursor_.bytes(n)); }
  Result<std::uint32_t> u32() { return ended(cursor_.u32le()); }
  Result<std::uint64_t> u64() { return ended(cursor_.u64le()); }

  // The first byte's leading one bits count the bytes that follow; its remaining bits are the
  // value's highest part.
  Result<std::uint64_t> number() {
    TRY_ASSIGN(const std::uint8_t first, byte());
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const std::uint64_t high = first & (mask - 1u);
        return value | (high << (8 * i));
      }
      TRY_ASSIGN(const std::uint8_t next, byte());
      value |= std::uint64_t{next} << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  // A count of items that each take at least `item_bytes` bytes of what is left.
  Result<std::uint64_t> count(std::uint64_t item_bytes, std::string_view what) {
    TRY_ASSIGN(const std::uint64_t n, number());
    if (item_bytes != 0 && n > remaining() / item_bytes) {
      return bad(fmt::format("{}数 {} 超出头部的容量", what, n));
    }
    return n;
  }

  Status expect(Id id) {
    TRY_ASSIGN(const std::uint64_t got, number());
    if (got != id) return bad(fmt::format("应为属性 0x{:02X}，实为 0x{:02X}", +id, got));
    return {};
  }

  Status skip_data() {
    TRY_ASSIGN(const std::uint64_t size, number());
    TRY(bytes(size));
    return {};
  }

  Result<BitView> bits(std::uint64_t n) {
    TRY_ASSIGN(const ByteView packed, bytes(n / 8 + (n % 8 != 0)));
    return BitView(packed, n);
  }
  // An "all defined" byte, else a bit vector.
  Result<BitView> defined_bits(std::uint64_t n) {
    TRY_ASSIGN(const std::uint8_t all, byte());
    if (all != 0) {
      if (n > remaining() * 8 + 8) return bad("定义位向量超出头部");
      return BitView::all_set(n);
    }
    return bits(n);
  }

  // Digests nothing needs: passed over without being kept.
  Status skip_digests(std::uint64_t n) {
    TRY_ASSIGN(const BitView defined, defined_bits(n));
    TRY(bytes(4 * defined.count()));
    return {};
  }

 private:
  template <typename T>
  static Result<T> ended(Result<T> value) {
    if (!value) return bad("头部在属性中间结束");
    return value;
  }
  ByteCursor cursor_;
};

}  // namespace tarvok::inner::sevenzip
