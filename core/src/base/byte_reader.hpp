#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

// Bounds-checked reads from bytes that came from outside. Every read names the offset and length
// that did not fit, so a malformed file ends in a worded error, never in a read past the buffer.
// Views returned point into the same buffer; nothing is copied.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data) : data_(data) {}

  ByteView data() const { return data_; }
  std::uint64_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  // True when [offset, offset + length) lies inside the buffer; safe against overflow.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }

  Result<ByteView> bytes(std::uint64_t offset, std::uint64_t length) const {
    if (!has(offset, length)) return fail(out_of_range(offset, length));
    return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  // The view from offset to the end.
  Result<ByteView> tail(std::uint64_t offset) const {
    if (offset > data_.size()) return fail(out_of_range(offset, 0));
    return data_.subspan(static_cast<std::size_t>(offset));
  }
  Result<ByteReader> sub(std::uint64_t offset, std::uint64_t length) const {
    TRY_ASSIGN(auto view, bytes(offset, length));
    return ByteReader(view);
  }

  Result<std::uint8_t> u8(std::uint64_t offset) const { return load<std::uint8_t>(offset); }
  Result<std::uint16_t> u16le(std::uint64_t offset) const { return load<std::uint16_t>(offset); }
  Result<std::uint32_t> u32le(std::uint64_t offset) const { return load<std::uint32_t>(offset); }
  Result<std::uint64_t> u64le(std::uint64_t offset) const { return load<std::uint64_t>(offset); }

 private:
  template <typename T>
  Result<T> load(std::uint64_t offset) const {
    if (!has(offset, sizeof(T))) return fail(out_of_range(offset, sizeof(T)));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(static_cast<T>(data_[offset + i]) << (8 * i));
    return value;
  }
  Error out_of_range(std::uint64_t offset, std::uint64_t length) const;

  ByteView data_;
};

// A reading position over a ByteReader for formats that are read front to back.
class ByteCursor {
 public:
  explicit ByteCursor(ByteReader reader, std::uint64_t position = 0)
      : reader_(reader), position_(position) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const {
    return position_ <= reader_.size() ? reader_.size() - position_ : 0;
  }
  bool at_end() const { return remaining() == 0; }
  const ByteReader& reader() const { return reader_; }

  Status seek(std::uint64_t position) {
    if (position > reader_.size()) return fail(reader_.bytes(position, 0).error());
    position_ = position;
    return {};
  }
  Status skip(std::uint64_t length) {
    TRY(reader_.bytes(position_, length));
    position_ += length;
    return {};
  }
  Result<ByteView> bytes(std::uint64_t length) {
    return advance(reader_.bytes(position_, length), length);
  }
  Result<std::uint8_t> u8() { return advance(reader_.u8(position_), 1); }
  Result<std::uint16_t> u16le() { return advance(reader_.u16le(position_), 2); }
  Result<std::uint32_t> u32le() { return advance(reader_.u32le(position_), 4); }
  Result<std::uint64_t> u64le() { return advance(reader_.u64le(position_), 8); }

 private:
  template <typename T>
  Result<T> advance(Result<T> value, std::uint64_t length) {
    if (value) position_ += length;
    return value;
  }

  ByteReader reader_;
  std::uint64_t position_ = 0;
};

}  // namespace tarvok
