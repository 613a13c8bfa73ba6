#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/archive.hpp"

// Access to a file's stored data: a length word (bit 31: compressed) and the bytes it announces,
// found at a data offset in the solid stream or after the header block of the file.
namespace tarvok::nsis {

struct DataLength {
  bool compressed = false;
  std::uint32_t size = 0;
};

// Data offsets are unsigned: a script cannot point back into the header.
std::optional<DataLength> file_data_length(const NsisArchive& archive, std::uint32_t data_offset);
Status check_file_data(const NsisArchive& archive, std::uint32_t data_offset);
std::optional<ByteView> file_data(const NsisArchive& archive, std::uint32_t data_offset);
// Decompressed when the block says so (non-solid only), else the stored bytes.
Result<Bytes> read_file_data(const NsisArchive& archive, std::uint32_t data_offset);

}  // namespace tarvok::nsis
