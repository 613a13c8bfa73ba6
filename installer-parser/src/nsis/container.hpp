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

// `file` must outlive the archive: non-solid file data is read from it in place.
Result<NsisArchive> open_nsis(ByteView file, std::uint64_t budget);

}  // namespace tarvok::nsis
