#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "inner/inner_limits.hpp"
#include "inner/sevenzip_cursor.hpp"
#include "inner/sevenzip_decode.hpp"

// The streams info of a 7z header: packed streams, folders (blocks) with their coders and the
// substreams (files with data) each folder holds. What the header declares is read through; only
// the first folders and pack streams are kept, as many as the limits and the memory allow.
namespace tarvok::inner::sevenzip {

inline constexpr std::uint64_t kSignatureHeaderSize = 32;

struct Folder {
  std::uint64_t first_pack = 0;  // its first pack stream
  std::uint64_t packed_streams = 0;
  std::uint64_t unpack_size = 0;     // of the out stream that no bind pair consumes
  std::uint64_t unpack_streams = 1;  // files with data it holds
  std::optional<std::uint32_t> crc;
};

struct StreamsInfo {
  std::uint64_t pack_position = 0;
  std::uint64_t pack_streams = 0;           // declared
  std::vector<std::uint64_t> pack_sizes;    // of the pack streams kept
  std::uint64_t folder_count = 0;           // declared
  std::vector<Folder> folders;              // kept: each with its pack streams kept
  std::vector<SevenZipCoder> first_coders;  // of the first folder, which an encoded header decodes
  BitView folder_crcs;                      // which folders have a digest, all of them
  std::uint64_t substreams = 0;             // files with data, in all folders
  std::vector<std::uint64_t> substream_sizes;  // of the first of them, in the folders kept
  // Why fewer folders are kept than declared: Blocks, PackStreams or Memory.
  InnerBound bound = InnerBound::None;
};

// Also checks that every packed stream lies within the archive's `archive_size` bytes. Keeps the
// sizes of the first `max_substreams` files with data. What is kept is taken from `memory`.
Result<StreamsInfo> read_streams_info(HeaderCursor& in, std::uint64_t archive_size,
                                      MemoryLeft& memory,
                                      std::uint64_t max_substreams = UINT64_MAX);

// The sum of a kept folder's packed streams.
std::uint64_t folder_packed_size(const StreamsInfo& info, std::size_t folder);

}  // namespace tarvok::inner::sevenzip
