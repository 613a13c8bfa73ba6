#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/random_access.hpp"

namespace tarvok {

// A file read with positional reads through one buffer of bounded size, so a reader of a large
// file holds no more than the buffer and a file that another program shrinks gives an error
// instead of a signal. The size is the one at open; the first failed read is kept, so a caller
// can tell a shrunk file from a malformed one after the reader gave up.
class ReadWindow {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 20;

  explicit ReadWindow(const RandomAccess& source, std::size_t capacity = kDefaultCapacity);
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  std::uint64_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The bytes from `offset`, at most `length` of them and never past the end; `length` above the
  // capacity is cut to it. Valid until the next call on this window.
  Result<ByteView> view(std::uint64_t offset, std::size_t length);
  // Exactly `length` bytes from `offset` (at most the capacity), or the error of a read past the
  // end.
  Result<ByteView> exact(std::uint64_t offset, std::size_t length);
  // Fills the whole buffer, of any length, without going through the window.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out);

  // The first read that failed, when one did.
  const std::optional<Error>& io_failure() const { return io_failure_; }

 private:
  const RandomAccess& source_;
  std::uint64_t size_;
  std::size_t capacity_;
  Bytes buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::optional<Error> io_failure_;
};

}  // namespace tarvok
