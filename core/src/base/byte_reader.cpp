/*
 * Formats the bounds error that a ByteReader read returns, naming the length, the hexadecimal
 * offset and the buffer size.
 */
#include "base/byte_reader.hpp"

#include <fmt/format.h>

namespace tarvok {

Error ByteReader::out_of_range(std::uint64_t offset, std::uint64_t length) const {
  return Error(fmt::format("{} bytes at offset {:#x} lie past the end of {} bytes", length, offset,
                           data_.size()));
}

}  // namespace tarvok
