#pragma once

#include <cstdint>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok::lister {

// A whole file mapped read-only and private; the view lives as long as the mapping. The readers
// take the shared lock on the descriptor first, so our own signing cannot shorten the file under
// the map; a file that another program truncates while it is mapped still ends the process with
// SIGBUS on the next read of a lost page.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps `length` bytes of the open descriptor; length 0 gives an empty view without a mapping.
  // The error is the system's text.
  static Result<MappedFile> map(int fd, std::uint64_t length);

  ByteView view() const { return {static_cast<const std::uint8_t*>(address_), length_}; }

 private:
  void release();

  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace tarvok::lister
