#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/archive_window.hpp"

// A 7z header reader over an archive held in memory: the signature header, the next header (an
// LZMA, LZMA2 or stored encoded header is decoded first), the streams and the files. File data is
// never decoded. No password is ever given: an encrypted header is a worded failure.
namespace tarvok::inner {

struct SevenZipEntry {
  std::string name;  // as stored, '/'-separated by 7z convention
  bool is_dir = false;
  bool is_anti = false;  // a deletion marker of an update archive, not a file
  bool has_stream = false;
  std::uint64_t size = 0;
  // The folder's packed size on its first file, 0 on the others: the format stores no per-file
  // packed size.
  std::uint64_t packed_size = 0;
  std::optional<std::uint32_t> attributes;
  std::optional<std::uint64_t> folder;  // the folder (block) holding the data
};

// Decoded headers larger than this are refused; real archives stay far below it.
inline constexpr std::uint64_t kMaxSevenZipHeader = 64ULL << 20;

struct SevenZipEntries {
  std::vector<SevenZipEntry> entries;  // the first ones, in archive order
  std::uint64_t declared = 0;          // all entries the header declares
};

// Reads at most `max_entries` entries; folders and anti-items count.
Result<SevenZipEntries> read_7z_entries(ByteView archive, std::uint64_t max_entries = UINT64_MAX);
// The same over an archive held in part: the start header must be in its head, the next header
// and an encoded header's packed stream in one of its pieces.
Result<SevenZipEntries> read_7z_entries(const ArchiveWindow& archive,
                                        std::uint64_t max_entries = UINT64_MAX);

}  // namespace tarvok::inner
