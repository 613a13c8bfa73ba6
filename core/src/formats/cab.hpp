#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// Field offsets of the cabinet header (CFHEADER) and its optional reserve area.
namespace cab {
inline constexpr std::uint64_t kSignature = 0;  // "MSCF"
inline constexpr std::uint64_t kReserved1 = 4;
inline constexpr std::uint64_t kCabinetSize = 8;
inline constexpr std::uint64_t kFilesOffset = 16;
inline constexpr std::uint64_t kFolderCount = 26;
inline constexpr std::uint64_t kFlags = 30;
inline constexpr std::uint64_t kFixedHeaderSize = 36;
// Present with the reserve flag: header reserve size, then the 20-byte signature area.
inline constexpr std::uint64_t kReserveSizes = 36;
inline constexpr std::uint64_t kReserveMagic = 40;
inline constexpr std::uint64_t kSignatureOffset = 44;
inline constexpr std::uint64_t kSignatureLength = 48;
inline constexpr std::uint64_t kHeaderWithReserve = 60;
inline constexpr std::uint64_t kFolderEntrySize = 8;  // coffCabStart, then two counts
// What a signature area inserted after the fixed header adds to every offset behind it.
inline constexpr std::uint32_t kReserveGrowth = 24;
}  // namespace cab

// The parsed cabinet header with its signature area.
struct CabHeader {
  std::uint64_t file_size = 0;
  std::uint32_t coff_files = 0;
  std::uint32_t signature_offset = 0;  // 0 without a reserve area
  std::uint32_t signature_length = 0;
  std::uint16_t flags = 0;
  std::uint16_t folder_count = 0;

  bool has_reserve() const { return (flags & 0x0004) != 0; }
};

inline constexpr std::uint16_t kCabPrevCabinet = 0x0001;
inline constexpr std::uint16_t kCabNextCabinet = 0x0002;
inline constexpr std::uint16_t kCabReservePresent = 0x0004;

// Callers wrap failures in "解析 CAB 头".
Result<CabHeader> parse_cab_header(ByteView header, std::uint64_t file_size);
// Where the CFFOLDER table starts: base (36, or 60 with a reserve) past the optional cabinet and
// disk names.
std::uint64_t cab_folder_table_start(ByteView header, std::uint64_t base, std::uint16_t flags);

// The leading bytes of a cabinet that hold its folder table, and where the table lies.
struct CabFolderTable {
  Bytes head;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // saturating
};
// Grows `head` (the file's first bytes, the header parsed from them as `header`) in 64 KiB steps
// until it holds the folder table or the whole file, so that the table is found where a reader
// of the whole file would find it. Fails unless the table lies in the file and the file list
// (coffFiles) starts where it ends.
Result<CabFolderTable> read_cab_folder_table(const LockedFile& file, Bytes head,
                                             const CabHeader& header);

// The 32-bit fields of a cabinet without a signature area once one is inserted, with `area`
// bytes of signature after its data (0: the file alone). Fails where the folder table leaves no
// data after it, or where a moved field or the signature's end no longer fits in 32 bits.
struct CabGrownFields {
  std::uint32_t cabinet_size = 0;
  std::uint32_t files_offset = 0;
  std::uint32_t signature_offset = 0;
  std::vector<std::uint32_t> folder_starts;  // every folder's coffCabStart
};
Result<CabGrownFields> grow_cab_fields(const CabFolderTable& table, const CabHeader& header,
                                       std::uint64_t area);

}  // namespace tarvok
