/*
 * Declares the data-entry record that read_data_entry fills, the bits of its flags, and the DOS
 * timestamp conversion used for 16-bit installers.
 */
#pragma once

#include <cstdint>

#include "inno/error.hpp"
#include "inno/fields.hpp"

namespace tarvok::inno {

// Bit masks for InnoDataEntry::flags; BZIPPED sits apart from the others at 0x8000 and still fits
// the 16-bit field.
struct InnoDataFlags {
  static constexpr std::uint16_t VERSION_INFO_VALID = 0x1, VERSION_INFO_NOT_VALID = 0x2,
                                 TIMESTAMP_IN_UTC = 0x4, IS_UNINSTALLER_EXE = 0x8,
                                 CALL_INSTRUCTION_OPTIMIZED = 0x10, TOUCH = 0x20,
                                 CHUNK_ENCRYPTED = 0x40, CHUNK_COMPRESSED = 0x80,
                                 SOLID_BREAK = 0x100, SIGN = 0x200, SIGN_ONCE = 0x400,
                                 BZIPPED = 0x8000;
};

struct InnoDataEntry {
  std::uint32_t first_slice = 0;
  std::uint32_t last_slice = 0;
  std::uint64_t chunk_offset = 0;
  // Stays 0 for versions before 4.0.1, which do not store it.
  std::uint64_t offset_in_chunk = 0;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  InnoChecksum checksum;        // the stored value in `expected`
  std::uint64_t timestamp = 0;  // FILETIME ticks
  std::uint64_t file_version = 0;
  std::uint16_t flags = 0;
  std::uint8_t sign_mode = 0;
  InnoCompression chunk_compression = InnoCompression::Stored;
  // 0 when the chunk is not encrypted, otherwise 1 to 3 by installer version; call_filter is
  // likewise 0 unless call instructions were optimized.
  std::uint8_t chunk_encryption = 0;
  std::uint8_t call_filter = 0;
};

Result<InnoDataEntry> read_data_entry(FieldReader& in, InnoCompression header_compression);

// A DOS time and date as FILETIME ticks, invalid parts replaced as the reader does.
std::uint64_t dos_timestamp_to_filetime(std::uint16_t time, std::uint16_t date);

}  // namespace tarvok::inno
