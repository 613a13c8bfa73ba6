#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_reader.hpp"
#include "inno/error.hpp"
#include "inno/version.hpp"
#include "platform/read_window.hpp"

// Finding the setup loader table, which says where the setup data starts: through the record at
// offset 0x30, else through the RCDATA resource 11111 of the executable.
namespace tarvok::inno {

struct SetupLoaderTable {
  std::array<std::uint8_t, 12> magic{};
  InnoVersion loader_version;
  std::uint32_t revision = 0;
  std::uint64_t total_size = 0;
  std::uint64_t setup_offset = 0;
  std::uint32_t setup_compressed_size = 0;
  std::uint32_t setup_uncompressed_size = 0;
  InnoChecksum setup_checksum;  // Adler32 or Crc32, expected value only
  std::uint32_t message_offset = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
};

std::optional<InnoVersion> find_loader_magic(const std::array<std::uint8_t, 12>& magic);

// The table, or NotInnoFile when neither way finds a valid one.
InnoResult<SetupLoaderTable> locate_loader_table(ReadWindow& file);

// Reads the table at the cursor (a table whose checksum does not match fails).
InnoResult<SetupLoaderTable> read_loader_table(ByteCursor& in);

// The PE pieces of the second way.
struct SectionHeader {
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_pointer = 0;
};
Result<std::uint64_t> rva_to_file_offset(const std::vector<SectionHeader>& sections,
                                         std::uint32_t rva);

struct ResourceEntry {
  std::uint32_t name_or_id = 0;
  std::uint32_t offset = 0;  // bit 31: a subdirectory
};
struct ResourceDirectory {
  std::uint32_t characteristics = 0;
  std::uint32_t time_stamp = 0;
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  std::vector<ResourceEntry> named;
  std::vector<ResourceEntry> ids;
};
// Reads a directory through `area`, the resource area, at `offset` into it.
Result<ResourceDirectory> read_resource_directory(const ByteReader& area, std::uint64_t offset);
// Descends into the subdirectory of the first ID entry with that ID.
Result<ResourceDirectory> find_loader_resource(const ByteReader& area,
                                               const ResourceDirectory& directory,
                                               std::uint32_t id);

}  // namespace tarvok::inno
