/*
 * Implements positional access over bytes in memory. ViewSource copies out of bytes the caller
 * keeps alive. MemoryFile owns a byte vector and reads it through a temporary ViewSource; it grows
 * the vector on writes past its end and resizes it on truncation.
 */
#include "platform/random_access.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarvok {
namespace {

Error early_end(std::uint64_t offset) {
  return Error(fmt::format("文件提前结束（偏移 {:#x}）", offset));
}

}  // namespace

Status ViewSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return {};
  if (offset >= data_.size()) return fail(early_end(offset));
  std::uint64_t have = std::min<std::uint64_t>(out.size(), data_.size() - offset);
  std::memcpy(out.data(), data_.data() + offset, have);
  // A read that runs past the end copies the bytes that exist, then fails with the offset where
  // they ran out. For example, reading 4 bytes at offset 6 of 8 copies 2 bytes and reports offset
  // 8.
  if (have < out.size()) return fail(early_end(offset + have));
  return {};
}

Status MemoryFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return ViewSource(data_).read_at(offset, out);
}

Status MemoryFile::write_at(std::uint64_t offset, ByteView data) {
  if (data.empty()) return {};
  if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Status MemoryFile::truncate(std::uint64_t length) {
  data_.resize(length);
  return {};
}

}  // namespace tarvok
