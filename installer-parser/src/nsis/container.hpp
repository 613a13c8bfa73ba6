#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/archive.hpp"

// The loader: finds the installer data after the PE sections, validates its first header,
// decompresses the installer header and, for a solid installer, the data stream under the budget.
namespace tarvok::nsis {

Result<FirstHeader> read_first_header(ByteView bytes);
Result<BlockHeader> read_block_header(ByteView bytes);

// `file` must outlive the archive: file data is read through it later. A solid stream is not
// decoded here beyond the header: the data pass (file_data.hpp) reads it once.
Result<NsisArchive> open_nsis(ReadWindow& file, std::uint64_t budget);
// The same over bytes in memory, which the caller keeps alive.
Result<NsisArchive> open_nsis(ByteView file, std::uint64_t budget);

}  // namespace tarvok::nsis
