#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

// Positional reads of a file or buffer; never a shared file position.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual std::uint64_t size() const = 0;
  // Fills the whole buffer from `offset` or fails.
  virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// Positional reads, writes and truncation of a file that we may change.
class RandomAccessFile : public RandomAccess {
 public:
  virtual Status write_at(std::uint64_t offset, ByteView data) = 0;
  virtual Status truncate(std::uint64_t length) = 0;
};

// Reads from bytes held by the caller, who keeps them alive.
class ViewSource final : public RandomAccess {
 public:
  explicit ViewSource(ByteView data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  ByteView data_;
};

// A file held in memory.
class MemoryFile : public RandomAccessFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(Bytes data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  Status write_at(std::uint64_t offset, ByteView data) override;
  Status truncate(std::uint64_t length) override;
  const Bytes& bytes() const { return data_; }

 private:
  Bytes data_;
};

}  // namespace tarvok
