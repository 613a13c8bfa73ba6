/*
 * Parses the streams info of a 7z header in up to three parts, in order: pack info, unpack info
 * (folders) and substreams. Each part fills one StreamsInfo. Every declared item is read through
 * so the cursor ends past the section and the counts can be checked. Vectors keep only the first
 * items that the limits and MemoryLeft allow. The reason pack sizes were cut is passed to unpack
 * info, which stops keeping folders at the first one whose pack streams were dropped. Folder
 * unpack sizes then supply each folder's last substream size. Finally the declared end of all pack
 * streams is checked against the archive size.
 */
#include "inner/sevenzip_streams.hpp"

#include <algorithm>
#include <bitset>

namespace tarvok::inner::sevenzip {
namespace {

constexpr std::uint64_t kMaxCodersPerFolder = 64;
constexpr std::uint64_t kMaxStreamsPerCoder = 64;
// Bounds the bitset of consumed out streams: 64 coders of 64 outs each.
constexpr std::size_t kMaxFolderOuts = kMaxCodersPerFolder * kMaxStreamsPerCoder;

// What the rest of the header needs of a folder; its coders only when asked for.
struct FolderShape {
  std::uint64_t packed_streams = 0;
  std::uint64_t total_out = 0;
  // Indexes the out stream whose size is the folder's unpack size.
  std::uint64_t result_out = 0;  // the out stream no bind pair consumes; total_out when none
};

// In each coder's flag byte, the low four bits give the id length, 0x10 adds explicit in and out
// counts, 0x20 adds properties, and 0x80 is refused. Coders are collected only when `coders` is
// non-null, for the first folder.
Result<FolderShape> read_folder(HeaderCursor& in, std::vector<SevenZipCoder>* coders) {
  TRY_ASSIGN(const std::uint64_t count, in.number());
  if (count == 0 || count > kMaxCodersPerFolder) {
    return bad(fmt::format("不支持的编码器数量 {}", count));
  }
  FolderShape shape;
  std::uint64_t total_in = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(const std::uint8_t flags, in.byte());
    if (flags & 0x80) return bad("不支持备选编码方法");
    TRY_ASSIGN(const ByteView id, in.bytes(flags & 0x0F));
    std::uint64_t ins = 1;
    std::uint64_t outs = 1;
    if (flags & 0x10) {
      TRY_ASSIGN(ins, in.number());
      TRY_ASSIGN(outs, in.number());
      if (ins > kMaxStreamsPerCoder || outs > kMaxStreamsPerCoder) {
        return bad("编码器流过多");
      }
    }
    ByteView properties;
    if (flags & 0x20) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      TRY_ASSIGN(properties, in.bytes(size));
    }
    total_in += ins;
    shape.total_out += outs;
    if (coders) coders->push_back({Bytes(id.begin(), id.end()), properties});
  }
  if (shape.total_out == 0) return bad("数据块没有输出");
  // Most folders have one coder and no bind pair: the set of consumed outs is made only when
  // there are some.
  const std::uint64_t pairs = shape.total_out - 1;
  std::optional<std::bitset<kMaxFolderOuts>> consumed;
  if (pairs != 0) consumed.emplace();
  for (std::uint64_t i = 0; i < pairs; ++i) {
    TRY_ASSIGN(const std::uint64_t in_index, in.number());
    TRY_ASSIGN(const std::uint64_t out_index, in.number());
    if (in_index >= total_in || out_index >= shape.total_out) return bad("绑定对超出范围");
    consumed->set(out_index);
  }
  if (total_in < pairs) return bad("绑定对多于编码器输入");
  // Example: two coders with 1 and 4 inputs and 2 outputs give one pair and 4 packed streams.
  shape.packed_streams = total_in - pairs;
  // The packed-stream indices are listed only when there is more than one; they are range-checked
  // and otherwise ignored.
  if (shape.packed_streams > 1) {
    for (std::uint64_t i = 0; i < shape.packed_streams; ++i) {
      TRY_ASSIGN(const std::uint64_t index, in.number());
      if (index >= total_in) return bad("压缩流序号超出范围");
    }
  }
  // With no pairs the only out is 0. Otherwise it is the first unconsumed out, or total_out if
  // every out is consumed: with 2 outs and out 1 bound, the result is 0.
  shape.result_out = pairs == 0 ? 0 : shape.total_out;
  for (std::uint64_t out = 0; consumed && out < shape.total_out; ++out) {
    if (!(*consumed)[out]) {
      shape.result_out = out;
      break;
    }
  }
  return shape;
}

// What the pack info declares beyond what is kept of it.
struct PackTotals {
  // Accumulates position plus every declared size, kept or not, starting at the end of the start
  // header.
  std::uint64_t end = kSignatureHeaderSize;  // where the last packed stream ends
  bool overflow = false;
  InnerBound cut = InnerBound::None;  // why fewer pack sizes are kept than declared
};

Status read_pack_info(HeaderCursor& in, StreamsInfo& info, MemoryLeft& memory, PackTotals& totals) {
  TRY_ASSIGN(info.pack_position, in.number());
  totals.end = checked_add(kSignatureHeaderSize, info.pack_position, totals.overflow);
  TRY_ASSIGN(info.pack_streams, in.count(1, "压缩流"));
  const std::uint64_t wanted = std::min(info.pack_streams, kMaxInnerPackStreams);
  const std::uint64_t keep = memory.fitting(wanted, sizeof(std::uint64_t));
  if (keep < info.pack_streams) {
    // Example: with 100 streams declared and a limit of 64, memory fitting 64 gives PackStreams,
    // while memory fitting 30 gives Memory.
    totals.cut = keep < wanted ? InnerBound::Memory : InnerBound::PackStreams;
  }
  (void)memory.take(keep * sizeof(std::uint64_t));
  bool sizes = false;
  while (true) {
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kEnd) break;
    if (id == kSize) {
      // A repeated size property replaces earlier sizes and restarts the end sum.
      info.pack_sizes.clear();
      info.pack_sizes.reserve(static_cast<std::size_t>(keep));
      totals.end = checked_add(kSignatureHeaderSize, info.pack_position, totals.overflow);
      for (std::uint64_t i = 0; i < info.pack_streams; ++i) {
        TRY_ASSIGN(const std::uint64_t size, in.number());
        totals.end = checked_add(totals.end, size, totals.overflow);
        if (i < keep) info.pack_sizes.push_back(size);
      }
      sizes = true;
    } else if (id == kCrc) {
      TRY(in.skip_digests(info.pack_streams));
    } else {
      TRY(in.skip_data());
    }
  }
  // Pack streams were declared without their sizes.
  if (!sizes && info.pack_streams != 0) return bad("缺少压缩大小");
  return {};
}

// Folders are read through once for their coders and pack streams and once more, from the same
// bytes, for the number of unpack sizes each has: nothing is kept for the folders past the ones
// kept.
Status read_unpack_info(HeaderCursor& in, StreamsInfo& info, MemoryLeft& memory,
                        InnerBound pack_cut) {
  TRY(in.expect(kFolder));
  TRY_ASSIGN(info.folder_count, in.count(2, "数据块"));
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("不支持外部存放的数据块信息");
  const std::uint64_t wanted = std::min(info.folder_count, kMaxInnerBlocks);
  const std::uint64_t room = memory.fitting(wanted, sizeof(Folder));
  (void)memory.take(room * sizeof(Folder));
  info.folders.reserve(static_cast<std::size_t>(room));
  // Snapshot of the folder records, reread below to learn how many unpack sizes each folder lists.
  const ByteView folder_bytes = in.rest();
  std::uint64_t next_pack = 0;
  bool keeping = true;
  for (std::uint64_t i = 0; i < info.folder_count; ++i) {
    TRY_ASSIGN(const FolderShape shape, read_folder(in, i == 0 ? &info.first_coders : nullptr));
    const std::uint64_t first = next_pack;
    next_pack += shape.packed_streams;
    if (!keeping) continue;
    // Once a folder is dropped, later folders are only read through, so the kept folders are
    // always a prefix.
    if (info.folders.size() == room) {
      keeping = false;
      info.bound = room < wanted ? InnerBound::Memory : InnerBound::Blocks;
    } else if (next_pack > info.pack_sizes.size() && pack_cut != InnerBound::None) {
      keeping = false;
      info.bound = pack_cut;
    } else {
      Folder kept;
      kept.first_pack = first;
      kept.packed_streams = shape.packed_streams;
      info.folders.push_back(kept);
    }
  }
  if (next_pack > info.pack_streams) return bad("数据块使用的压缩流多于实际数量");
  TRY(in.expect(kCodersUnpackSize));
  HeaderCursor shapes(folder_bytes);
  // Each folder lists one size per out stream; only its result out's size is stored on kept
  // folders.
  for (std::uint64_t i = 0; i < info.folder_count; ++i) {
    TRY_ASSIGN(const FolderShape shape, read_folder(shapes, nullptr));
    for (std::uint64_t out = 0; out < shape.total_out; ++out) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      if (i < info.folders.size() && out == shape.result_out) info.folders[i].unpack_size = size;
    }
  }
  while (true) {
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kEnd) break;
    if (id == kCrc) {
      // The defined bits cover all folders; digest values are stored only on kept ones.
      TRY_ASSIGN(info.folder_crcs, in.defined_bits(info.folder_count));
      for (std::uint64_t i = 0; i < info.folder_count; ++i) {
        if (!info.folder_crcs[i]) continue;
        TRY_ASSIGN(const std::uint32_t crc, in.u32());
        if (i < info.folders.size()) info.folders[i].crc = crc;
      }
    } else {
      TRY(in.skip_data());
    }
  }
  return {};
}

// How many sizes of files with data are kept: at most `max_substreams`, as the memory allows.
std::uint64_t reserve_sizes(StreamsInfo& info, MemoryLeft& memory, std::uint64_t max_substreams) {
  // Caps the kept sizes at both max_substreams and the declared count, then at what memory fits.
  const std::uint64_t keep =
      memory.fitting(std::min(max_substreams, info.substreams), sizeof(std::uint64_t));
  (void)memory.take(keep * sizeof(std::uint64_t));
  info.substream_sizes.reserve(static_cast<std::size_t>(keep));
  return keep;
}

Status read_substreams_info(HeaderCursor& in, StreamsInfo& info, MemoryLeft& memory,
                            std::uint64_t max_substreams) {
  TRY_ASSIGN(std::uint64_t id, in.number());
  // The per-folder counts, read again below for the sizes.
  std::optional<ByteView> counts;
  bool overflow = false;
  std::uint64_t extra = 0;
  std::uint64_t unknown = 0;  // digests in this section: of files whose folder has none to tell
  if (id == kNumUnpackStream) {
    counts = in.rest();
    for (std::uint64_t f = 0; f < info.folder_count; ++f) {
      TRY_ASSIGN(const std::uint64_t n, in.number());
      if (f < info.folders.size()) info.folders[f].unpack_streams = n;
      info.substreams = checked_add(info.substreams, n, overflow);
      // Folders list n-1 explicit sizes. Each takes at least a byte, so `extra` beyond the bytes
      // left is impossible.
      extra = checked_add(extra, n > 1 ? n - 1 : 0, overflow);
      // A folder with exactly one file and its own CRC needs no digest here; every other file
      // does.
      if (!(n == 1 && info.folder_crcs[f])) unknown = checked_add(unknown, n, overflow);
    }
    TRY_ASSIGN(id, in.number());
  } else {
    // Without counts, each folder holds one file, and folders without a CRC need digests.
    info.substreams = info.folder_count;
    unknown = info.folder_count - info.folder_crcs.count();
  }
  if (overflow || extra > in.remaining()) return bad("子流数超出头部的容量");
  const bool sizes = id == kSize;
  // Sizes may be omitted only when no folder has more than one file.
  if (!sizes && extra != 0) return bad("缺少子流大小");
  const std::uint64_t keep = reserve_sizes(info, memory, max_substreams);
  const auto kept = [&](std::uint64_t size) {
    if (info.substream_sizes.size() < keep) info.substream_sizes.push_back(size);
  };
  std::optional<HeaderCursor> again;
  if (counts) again.emplace(*counts);
  // The last file of a folder gets the folder size minus the listed sizes. A 100-byte folder with
  // 3 files and sizes 30 and 50 gives 30, 50, 20.
  for (std::uint64_t f = 0; f < info.folder_count; ++f) {
    std::uint64_t n = 1;
    if (again) {
      TRY_ASSIGN(n, again->number());
    }
    if (n == 0) continue;
    const bool held = f < info.folders.size();
    std::uint64_t sum = 0;
    for (std::uint64_t j = 1; j < n; ++j) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      sum = checked_add(sum, size, overflow);
      if (held) kept(size);
    }
    if (overflow) return bad("子流大小超出所属数据块");
    // Sizes of folders that were not kept are read to advance the cursor; their last size cannot
    // be derived.
    if (!held) continue;
    const std::uint64_t folder_size = info.folders[f].unpack_size;
    if (sum > folder_size) return bad("子流大小超出所属数据块");
    kept(folder_size - sum);
  }
  if (sizes) {
    TRY_ASSIGN(id, in.number());
  }
  while (id != kEnd) {
    if (id == kCrc) {
      // Digests are skipped by the `unknown` count gathered above.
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
                                      MemoryLeft& memory, std::uint64_t max_substreams) {
  StreamsInfo info;
  PackTotals totals;
  TRY_ASSIGN(std::uint64_t id, in.number());
  if (id == kPackInfo) {
    TRY(read_pack_info(in, info, memory, totals));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kUnpackInfo) {
    TRY(read_unpack_info(in, info, memory, totals.cut));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kSubStreamsInfo) {
    TRY(read_substreams_info(in, info, memory, max_substreams));
    TRY_ASSIGN(id, in.number());
  } else {
    // Without substream info each folder is one file, sized by its unpack size, as many as fit.
    info.substreams = info.folder_count;
    const std::uint64_t keep = reserve_sizes(info, memory, max_substreams);
    for (const Folder& folder : info.folders) {
      if (info.substream_sizes.size() == keep) break;
      info.substream_sizes.push_back(folder.unpack_size);
    }
  }
  if (id != kEnd) return bad(fmt::format("流信息中有意外的属性 0x{:02X}", id));
  // Pack streams must end within the archive even when not all their sizes were kept.
  if (totals.overflow || totals.end > archive_size) {
    return bad("压缩流超出归档末尾");
  }
  return info;
}

// read_streams_info checked that the pack sizes add up within the archive, and kept a folder
// only with its pack streams.
std::uint64_t folder_packed_size(const StreamsInfo& info, std::size_t folder) {
  std::uint64_t sum = 0;
  const Folder& f = info.folders[folder];
  // first_pack indexes pack_sizes, which holds every stream of every kept folder.
  for (std::uint64_t i = 0; i < f.packed_streams; ++i) sum += info.pack_sizes[f.first_pack + i];
  return sum;
}

}  // namespace tarvok::inner::sevenzip
