/*
 * Decides from FirstHeader flags whether a CRC trailer exists and is checked, derives the covered
 * range, then runs zlib's CRC-32 over it a window at a time, so ranges longer than one window
 * work.
 */
#include "nsis/checksum.hpp"

#include <algorithm>

#include <zlib.h>

namespace tarvok::nsis {

namespace {
constexpr std::uint32_t kNsis1CrcFlag = 1;
constexpr std::uint32_t kNoCrcFlag = 4;
constexpr std::uint64_t kUnchecked = 512;
}  // namespace

bool has_crc_trailer(const FirstHeader& fh, bool nsis1_style) {
  // The older layout sets a flag when a trailer exists; the newer one sets a flag when none does.
  return nsis1_style ? (fh.flags & kNsis1CrcFlag) != 0 : (fh.flags & kNoCrcFlag) == 0;
}

bool checksum_applies(const FirstHeader& fh) {
  return !fh.nsisinstall_magic && has_crc_trailer(fh, false);
}

std::optional<ChecksumRange> checksum_range(const FirstHeader& fh,
                                            std::uint64_t first_header_offset) {
  // The comparison is signed, so a negative archive length fails too.
  if (fh.archive_length < static_cast<std::int32_t>(kFirstHeaderSize + 4)) return std::nullopt;
  const std::uint64_t end = first_header_offset + static_cast<std::uint64_t>(fh.archive_length);
  // A FirstHeader at offset 300 starts coverage at 300, while one at offset 4096 starts it at 512.
  return ChecksumRange{std::min(kUnchecked, first_header_offset), end - 4};
}

Result<std::uint32_t> checksum_of(ReadWindow& file, const ChecksumRange& range) {
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t at = range.from; at < range.trailer;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(range.trailer - at, file.capacity()));
    TRY_ASSIGN(const ByteView piece, file.exact(at, want));
    crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
    at += piece.size();
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace tarvok::nsis
