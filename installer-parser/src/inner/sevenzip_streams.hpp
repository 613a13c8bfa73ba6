#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "inner/sevenzip_cursor.hpp"
#include "inner/sevenzip_decode.hpp"

// The streams info of a 7z header: packed streams, folders with their coders and the substreams
// (files with data) each folder holds.
namespace tarvok::inner::sevenzip {

inline constexpr std::uint64_t kSignatureHeaderSize = 32;

struct Folder {
  std::vector<SevenZipCoder> coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // (in index, out index)
  std::uint64_t packed_streams = 0;
  std::uint64_t total_out = 0;
  std::vector<std::uint64_t> unpack_sizes;  // one per out stream
  std::optional<std::uint32_t> crc;

  // The out stream that no bind pair consumes is the folder's result.
  std::uint64_t unpack_size() const {
    for (std::uint64_t out = 0; out < unpack_sizes.size(); ++out) {
      const bool bound = std::any_of(bind_pairs.begin(), bind_pairs.end(),
                                     [&](const auto& pair) { return pair.second == out; });
      if (!bound) return unpack_sizes[out];
    }
    return 0;
  }
};

struct StreamsInfo {
  std::uint64_t pack_position = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> first_pack;       // per folder: its first pack stream
  std::vector<std::uint64_t> unpack_streams;   // per folder: how many files it holds
  std::uint64_t substreams = 0;                // files with data, in all folders
  std::vector<std::uint64_t> substream_sizes;  // of the first of them, in folder order
};

// Also checks that every packed stream lies within the archive's `archive_size` bytes. Keeps the
// sizes of the first `max_substreams` files with data.
Result<StreamsInfo> read_streams_info(HeaderCursor& in, std::uint64_t archive_size,
                                      std::uint64_t max_substreams = UINT64_MAX);

// The sum of the folder's packed streams.
std::uint64_t folder_packed_size(const StreamsInfo& info, std::size_t folder);

}  // namespace tarvok::inner::sevenzip
