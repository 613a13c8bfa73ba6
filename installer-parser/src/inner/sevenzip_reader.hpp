#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/archive_window.hpp"
#include "inner/inner_limits.hpp"

// A 7z header reader over an archive held in memory: the signature header, the next header (an
// LZMA, LZMA2 or stored encoded header is decoded first), the streams and the files. File data is
// never decoded. No password is ever given: an encrypted header is a worded failure.
namespace tarvok::inner {

struct SevenZipEntry {
  std::string name;  // as stored, '/'-separated by 7z convention
  // The name is longer than kMaxPathUnits: it was never decoded and `name` is empty.
  bool long_name = false;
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
  // What ended the reading before all of them, and how many of the bounded thing the header
  // declares.
  InnerBound bound = InnerBound::None;
  std::uint64_t bound_declared = 0;
};

// Reads the first entries, as many as the limits allow (folders and anti-items count); what is
// kept and the decoded headers are taken from `memory`, which keeps what the entries hold.
Result<SevenZipEntries> read_7z_entries(const ArchiveWindow& archive, const InnerLimits& limits,
                                        MemoryLeft& memory);
// The same with the memory of `limits`. Over an archive held in part, the start header must be in
// its head, the next header and an encoded header's packed stream in one of its pieces.
Result<SevenZipEntries> read_7z_entries(const ArchiveWindow& archive,
                                        const InnerLimits& limits = {});
Result<SevenZipEntries> read_7z_entries(ByteView archive, const InnerLimits& limits = {});

}  // namespace tarvok::inner
