/*
 * Implements positional access over memory and over a file descriptor. The memory part is
 * ViewSource and MemoryFile. FdFile runs pread and pwrite loops that retry interrupted calls and
 * continue after short transfers until the whole span is done; it truncates with ftruncate. FdFile
 * tracks its own size_, which writes that extend the file raise and truncate sets.
 */
#include "random_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Status FdFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("读取文件失败", errno));
    }
    // pread returning 0 means the file ended before the span was full, and the error names the
    // offset reached. For example, reading 100 bytes at 0x10 that gets 60 bytes reports 0x4c.
    if (n == 0) return fail(early_end(offset + done));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status FdFile::write_at(std::uint64_t offset, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("写入文件失败", errno));
    }
    // A write that transfers zero bytes would otherwise loop forever, so it fails with the offset
    // reached.
    if (n == 0) return fail(fmt::format("写入文件失败（偏移 {:#x}）", offset + done));
    done += static_cast<std::size_t>(n);
    // size_ only grows here. A write inside the file leaves it unchanged, while one past the end
    // raises it to the offset plus the bytes written so far.
    size_ = std::max<std::uint64_t>(size_, offset + done);
  }
  return {};
}

Status FdFile::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return fail(os_error("截断文件失败", errno));
  }
  size_ = length;
  return {};
}

}  // namespace tarvok
