#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace tarvok::nsis {

// Decoder output that grows as bytes arrive and never past its cap, so a small input that claims a
// huge size costs only what it really produces.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::uint64_t cap) : cap_(cap) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }
  bool full() const { return size_ >= cap_; }

  // Room for at most `want` more bytes (fewer near the cap); fill it and then call commit().
  std::uint8_t* space(std::uint64_t want, std::uint64_t& got) {
    got = std::min(want, cap_ - size_);
    if (data_.size() < size_ + got) {
      std::uint64_t grown = std::max<std::uint64_t>(data_.size() * 2, kFirstSize);
      grown = std::min(std::max(grown, size_ + got), cap_);
      // Exactly this much: a resize alone may double the capacity past the cap.
      data_.reserve(static_cast<std::size_t>(grown));
      data_.resize(static_cast<std::size_t>(grown));
    }
    return data_.data() + size_;
  }
  void commit(std::uint64_t n) { size_ += n; }

  // The first `keep` bytes, handed over without a copy.
  Bytes take(std::uint64_t keep) && {
    data_.resize(static_cast<std::size_t>(std::min(keep, size_)));
    return std::move(data_);
  }

 private:
  static constexpr std::uint64_t kFirstSize = 64 * 1024;

  Bytes data_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_;
};

constexpr std::uint64_t plus_one(std::uint64_t limit) {
  return limit == UINT64_MAX ? limit : limit + 1;
}

}  // namespace tarvok::nsis
