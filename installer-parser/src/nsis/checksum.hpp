#pragma once

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "nsis/archive.hpp"
#include "platform/read_window.hpp"

// The installer's own check before it runs: a CRC-32 of the file from its second 512 bytes (the
// PE headers, which signing changes, are left out) to a 4-byte trailer at the end of the installer
// data. The loader checks it over this range, and the fuzz targets mend it over the same one.
namespace tarvok::nsis {

// Whether the FirstHeader's flags say a trailer follows the installer data; the older layout has
// a flag of its own.
bool has_crc_trailer(const FirstHeader& fh, bool nsis1_style);

// Whether the checksum is looked for, from the FirstHeader alone: what the checksum covers, the
// header and the layout read from it, must not decide whether damage is looked for. Where the
// nsisinstall magic's installers put its range was never seen, so they are not checked.
bool checksum_applies(const FirstHeader& fh);

struct ChecksumRange {
  std::uint64_t from = 0;     // the first byte covered
  std::uint64_t trailer = 0;  // where the stored CRC lies, right after the last byte covered
};

// The range of the installer whose FirstHeader lies at `first_header_offset`, when the length it
// declares holds the FirstHeader and the trailer. Whether the file holds the range is the
// caller's to check.
std::optional<ChecksumRange> checksum_range(const FirstHeader& fh,
                                            std::uint64_t first_header_offset);

// The CRC-32 of the bytes the range covers, as the file holds them.
Result<std::uint32_t> checksum_of(ReadWindow& file, const ChecksumRange& range);

}  // namespace tarvok::nsis
