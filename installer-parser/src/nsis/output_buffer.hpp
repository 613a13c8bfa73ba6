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
  OutputBuffer(std::uint64_t cap, std::uint64_t first_reserve)
      : cap_(cap), reserve_(std::max<std::uint64_t>(std::min(first_reserve, cap), 1)) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }
  bool full() const { return size_ >= cap_; }

  // Room for at most `want` more bytes (fewer near the cap); fill it and then call commit().
  std::uint8_t* space(std::uint64_t want, std::uint64_t& got) {
    got = std::min(want, cap_ - size_);
    if (data_.size() < size_ + got) {
      std::uint64_t grown = std::max<std::uint64_t>(data_.size() * 2, reserve_);
      grown = std::min(std::max(grown, size_ + got), cap_);
      data_.resize(static_cast<std::size_t>(grown));
    }
    return data_.data() + size_;
  }
  void commit(std::uint64_t n) { size_ += n; }
  // The caller has checked full().
  void push(std::uint8_t byte) {
    if (size_ >= data_.size()) {
      std::uint64_t got = 0;
      space(1, got);
    }
    data_[static_cast<std::size_t>(size_++)] = byte;
  }

  Bytes take(std::uint64_t keep) && {
    data_.resize(static_cast<std::size_t>(std::min(keep, size_)));
    data_.shrink_to_fit();
    return std::move(data_);
  }

 private:
  Bytes data_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_;
  std::uint64_t reserve_;
};

constexpr std::uint64_t plus_one(std::uint64_t limit) {
  return limit == UINT64_MAX ? limit : limit + 1;
}

}  // namespace tarvok::nsis
