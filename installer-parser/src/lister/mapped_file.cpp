/*
 * Owns a read-only private mmap of a whole file and unmaps it when destroyed or when another
 * mapping is moved in; length 0 never maps.
 */
#include "lister/mapped_file.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

namespace tarvok::lister {

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping is released before another is taken over; the self-check stops a self-move
    // from unmapping its own view.
    release();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void MappedFile::release() {
  if (address_ != nullptr) ::munmap(address_, length_);
  address_ = nullptr;
  length_ = 0;
}

Result<MappedFile> MappedFile::map(int fd, std::uint64_t length) {
  MappedFile mapped;
  // mmap rejects a length of 0, so an empty file gets a default object whose view is empty.
  if (length == 0) return mapped;
  // The length must fit both size_t, for mmap's size, and off_t, for the file's range; otherwise
  // the call fails with EFBIG's text.
  if (length > std::numeric_limits<std::size_t>::max() ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(os_error_text(EFBIG));
  const auto size = static_cast<std::size_t>(length);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return fail(os_error_text(errno));
  mapped.address_ = address;
  mapped.length_ = size;
  return mapped;
}

}  // namespace tarvok::lister
