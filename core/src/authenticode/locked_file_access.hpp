#pragma once

#include "platform/locked_file.hpp"
#include "platform/random_access.hpp"

namespace tarvok {

// The locked file seen through the positional-access interface; writes and truncations keep the
// file's current length as the locked file's own operations do.
class LockedFileAccess final : public RandomAccessFile {
 public:
  explicit LockedFileAccess(LockedFile& file) : file_(file) {}
  std::uint64_t size() const override { return file_.length(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return tarvok::read_at(file_, offset, out);
  }
  Status write_at(std::uint64_t offset, ByteView data) override {
    return write_locked_file_at(file_, offset, data);
  }
  Status truncate(std::uint64_t length) override { return truncate_locked_file(file_, length); }

 private:
  LockedFile& file_;
};

// Read-only view of a locked file.
class LockedFileSource final : public RandomAccess {
 public:
  explicit LockedFileSource(const LockedFile& file) : file_(file) {}
  std::uint64_t size() const override { return file_.length(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return tarvok::read_at(file_, offset, out);
  }

 private:
  const LockedFile& file_;
};

}  // namespace tarvok
