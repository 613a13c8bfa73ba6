#include "inner/sevenzip_streams.hpp"

#include <algorithm>

namespace tarvok::inner::sevenzip {
namespace {

constexpr std::uint64_t kMaxCodersPerFolder = 64;
constexpr std::uint64_t kMaxStreamsPerCoder = 64;

Result<Folder> read_folder(HeaderCursor& in) {
  Folder folder;
  TRY_ASSIGN(const std::uint64_t coders, in.number());
  if (coders == 0 || coders > kMaxCodersPerFolder) {
    return bad(fmt::format("unsupported coder count {}", coders));
  }
  std::uint64_t total_in = 0;
  for (std::uint64_t i = 0; i < coders; ++i) {
    TRY_ASSIGN(const std::uint8_t flags, in.byte());
    if (flags & 0x80) return bad("alternative coder methods are not supported");
    SevenZipCoder coder;
    TRY_ASSIGN(const ByteView id, in.bytes(flags & 0x0F));
    coder.id.assign(id.begin(), id.end());
    std::uint64_t ins = 1;
    std::uint64_t outs = 1;
    if (flags & 0x10) {
      TRY_ASSIGN(ins, in.number());
      TRY_ASSIGN(outs, in.number());
      if (ins > kMaxStreamsPerCoder || outs > kMaxStreamsPerCoder) {
        return bad("too many coder streams");
      }
    }
    if (flags & 0x20) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      TRY_ASSIGN(coder.properties, in.bytes(size));
    }
    total_in += ins;
    folder.total_out += outs;
    folder.coders.push_back(std::move(coder));
  }
  if (folder.total_out == 0) return bad("folder without output");
  for (std::uint64_t i = 0; i + 1 < folder.total_out; ++i) {
    TRY_ASSIGN(const std::uint64_t in_index, in.number());
    TRY_ASSIGN(const std::uint64_t out_index, in.number());
    if (in_index >= total_in || out_index >= folder.total_out) return bad("bind pair out of range");
    folder.bind_pairs.emplace_back(in_index, out_index);
  }
  if (total_in < folder.bind_pairs.size()) return bad("more bind pairs than coder inputs");
  folder.packed_streams = total_in - folder.bind_pairs.size();
  if (folder.packed_streams > 1) {
    for (std::uint64_t i = 0; i < folder.packed_streams; ++i) {
      TRY_ASSIGN(const std::uint64_t index, in.number());
      if (index >= total_in) return bad("packed stream index out of range");
    }
  }
  return folder;
}

Status read_pack_info(HeaderCursor& in, StreamsInfo& info) {
  TRY_ASSIGN(info.pack_position, in.number());
  TRY_ASSIGN(const std::uint64_t streams, in.count(1, "pack stream"));
  bool sizes = false;
  while (true) {
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kEnd) break;
    if (id == kSize) {
      info.pack_sizes.clear();
      for (std::uint64_t i = 0; i < streams; ++i) {
        TRY_ASSIGN(const std::uint64_t size, in.number());
        info.pack_sizes.push_back(size);
      }
      sizes = true;
    } else if (id == kCrc) {
      TRY(in.skip_digests(streams));
    } else {
      TRY(in.skip_data());
    }
  }
  if (!sizes && streams != 0) return bad("pack sizes missing");
  return {};
}

Status read_unpack_info(HeaderCursor& in, StreamsInfo& info) {
  TRY(in.expect(kFolder));
  TRY_ASSIGN(const std::uint64_t folders, in.count(2, "folder"));
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("external folder data is not supported");
  std::uint64_t next_pack = 0;
  for (std::uint64_t i = 0; i < folders; ++i) {
    TRY_ASSIGN(Folder folder, read_folder(in));
    info.first_pack.push_back(next_pack);
    next_pack += folder.packed_streams;
    info.folders.push_back(std::move(folder));
  }
  if (next_pack > info.pack_sizes.size()) return bad("folders use more pack streams than exist");
  TRY(in.expect(kCodersUnpackSize));
  for (Folder& folder : info.folders) {
    for (std::uint64_t i = 0; i < folder.total_out; ++i) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      folder.unpack_sizes.push_back(size);
    }
  }
  while (true) {
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kEnd) break;
    if (id == kCrc) {
      TRY_ASSIGN(const auto crcs, in.digests(info.folders.size()));
      for (std::size_t i = 0; i < crcs.size(); ++i) info.folders[i].crc = crcs[i];
    } else {
      TRY(in.skip_data());
    }
  }
  return {};
}

Status read_substreams_info(HeaderCursor& in, StreamsInfo& info, std::uint64_t max_substreams) {
  info.unpack_streams.assign(info.folders.size(), 1);
  TRY_ASSIGN(std::uint64_t id, in.number());
  if (id == kNumUnpackStream) {
    for (std::uint64_t& n : info.unpack_streams) {
      TRY_ASSIGN(n, in.number());
    }
    TRY_ASSIGN(id, in.number());
  }
  std::uint64_t extra = 0;
  bool overflow = false;
  for (std::uint64_t n : info.unpack_streams)
    extra = checked_add(extra, n > 1 ? n - 1 : 0, overflow);
  if (overflow || extra > in.remaining()) return bad("substream count does not fit in the header");
  const bool sizes = id == kSize;
  if (!sizes && extra != 0) return bad("substream sizes missing");
  info.substream_sizes.clear();
  const auto keep = [&](std::uint64_t size) {
    if (info.substream_sizes.size() < max_substreams) info.substream_sizes.push_back(size);
  };
  for (std::size_t f = 0; f < info.folders.size(); ++f) {
    const std::uint64_t n = info.unpack_streams[f];
    if (n == 0) continue;
    info.substreams += n;
    std::uint64_t sum = 0;
    for (std::uint64_t j = 1; j < n; ++j) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      sum = checked_add(sum, size, overflow);
      keep(size);
    }
    const std::uint64_t folder_size = info.folders[f].unpack_size();
    if (overflow || sum > folder_size) return bad("substream sizes exceed their folder");
    keep(folder_size - sum);
  }
  if (sizes) {
    TRY_ASSIGN(id, in.number());
  }
  while (id != kEnd) {
    if (id == kCrc) {
      std::uint64_t unknown = 0;
      for (std::size_t f = 0; f < info.folders.size(); ++f) {
        const std::uint64_t n = info.unpack_streams[f];
        if (!(n == 1 && info.folders[f].crc)) unknown += n;
      }
      TRY(in.skip_digests(unknown));
    } else {
      TRY(in.skip_data());
    }
    TRY_ASSIGN(id, in.number());
  }
  return {};
}
}  // namespace

Result<StreamsInfo> read_streams_info(HeaderCursor& in, std::uint64_t archive_size,
                                      std::uint64_t max_substreams) {
  StreamsInfo info;
  TRY_ASSIGN(std::uint64_t id, in.number());
  if (id == kPackInfo) {
    TRY(read_pack_info(in, info));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kUnpackInfo) {
    TRY(read_unpack_info(in, info));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kSubStreamsInfo) {
    TRY(read_substreams_info(in, info, max_substreams));
    TRY_ASSIGN(id, in.number());
  } else {
    info.unpack_streams.assign(info.folders.size(), 1);
    info.substreams = info.folders.size();
    for (const Folder& folder : info.folders) {
      if (info.substream_sizes.size() == max_substreams) break;
      info.substream_sizes.push_back(folder.unpack_size());
    }
  }
  if (id != kEnd) return bad(fmt::format("unexpected property 0x{:02X} in streams info", id));
  // The packed streams must lie in the archive.
  bool overflow = false;
  std::uint64_t end = checked_add(kSignatureHeaderSize, info.pack_position, overflow);
  for (std::uint64_t size : info.pack_sizes) end = checked_add(end, size, overflow);
  if (overflow || end > archive_size)
    return bad("packed streams lie beyond the end of the archive");
  return info;
}
// read_streams_info checked that the pack sizes add up within the archive.
std::uint64_t folder_packed_size(const StreamsInfo& info, std::size_t folder) {
  std::uint64_t sum = 0;
  const std::uint64_t first = info.first_pack[folder];
  for (std::uint64_t i = 0; i < info.folders[folder].packed_streams; ++i) {
    sum += info.pack_sizes[first + i];
  }
  return sum;
}
}  // namespace tarvok::inner::sevenzip
