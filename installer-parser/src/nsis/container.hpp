#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/archive.hpp"

// The loader: finds the installer data after the PE sections, validates its first header,
// decompresses the installer header and, for a solid installer, the data stream under the budget.
namespace tarvok::nsis {

// No installer header is decoded past this, whatever its first header declares; one that declares
// more is refused.
inline constexpr std::uint64_t kMaxHeaderLength = 64ULL << 20;

Result<FirstHeader> read_first_header(ByteView bytes);
Result<BlockHeader> read_block_header(ByteView bytes);

struct Overlay {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Where the installer data lies: the overlay after the PE sections, and the first header's
// offset in it. Finding it decodes nothing.
struct NsisStart {
  Overlay overlay;
  std::uint64_t first_header = 0;
};
Result<NsisStart> locate_nsis(ReadWindow& file);

// `file` must outlive the archive: file data is read through it later. A solid stream is not
// decoded here beyond the header: the data pass (file_data.hpp) reads it once. With an account,
// the header and its decoder are charged to it before they are allocated, and the archive holds
// the header's charge.
Result<NsisArchive> open_nsis(ReadWindow& file, const NsisStart& start, std::uint64_t budget,
                              listing::ListingAccount* account = nullptr);
// Both steps.
Result<NsisArchive> open_nsis(ReadWindow& file, std::uint64_t budget);
// The same over bytes in memory, which the caller keeps alive.
Result<NsisArchive> open_nsis(ByteView file, std::uint64_t budget);

}  // namespace tarvok::nsis
