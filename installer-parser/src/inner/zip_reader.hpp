#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/archive_window.hpp"

// A zip central-directory reader over an archive held in memory: names and sizes only, nothing is
// decompressed. Failures are worded "zip 归档无效：..." and the like.
namespace tarvok::inner {

struct ZipEntry {
  Bytes raw_name;
  std::string name;  // as UTF-8, whatever form the archive stored it in
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
};

class ZipArchive {
 public:
  // Finds the end-of-central-directory record (and its ZIP64 form) and checks that the declared
  // directory lies within the bytes. Only the first `max_entries` entries are kept for reading.
  static Result<ZipArchive> open(ByteView archive, std::uint64_t max_entries = UINT64_MAX);
  // The same over an archive held in part: the end record and the directory must be in its tail;
  // a local header in the part not held is not checked, only that the entry fits the archive.
  static Result<ZipArchive> open(const ArchiveWindow& archive,
                                 std::uint64_t max_entries = UINT64_MAX);

  // The entries kept for reading.
  std::uint64_t entry_count() const { return entry_offsets_.size(); }
  // All entries of the directory.
  std::uint64_t declared_count() const { return declared_; }
  // The entry at a position in directory order; its local header must be intact.
  Result<ZipEntry> entry(std::uint64_t index) const;

 private:
  ZipArchive() = default;
  ArchiveWindow archive_;
  std::vector<std::uint64_t> entry_offsets_;  // of the directory entries in the tail, in order
  std::uint64_t declared_ = 0;
};

// Code page 437 bytes as UTF-8.
std::string decode_cp437(ByteView bytes);

}  // namespace tarvok::inner
