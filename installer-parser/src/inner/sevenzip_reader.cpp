/*
 * Lists a 7z archive without decoding any file data. It checks the 32-byte start header and its
 * CRC, then locates and CRC-checks the next header. While that header is an encoded header it is
 * decoded, replacing the previous buffer, until a plain header appears. read_header takes the
 * optional properties in their fixed order, and read_files_info merges the empty-stream bits,
 * names, attributes and substream sizes into SevenZipEntry values. One MemoryLeft runs through
 * every step: each vector is sized by what `fitting` allows, and a shortfall becomes a recorded
 * cut with its reason and declared count rather than a failure.
 */
#include "inner/sevenzip_reader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zlib.h>

#include "base/byte_reader.hpp"
#include "codepage/decode.hpp"
#include "inner/sevenzip_cursor.hpp"
#include "inner/sevenzip_decode.hpp"
#include "inner/sevenzip_streams.hpp"

namespace tarvok::inner {
namespace {

using namespace sevenzip;

constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// The loop in read_7z_entries examines levels 0 through 4, so a plain header behind more than four
// encoded layers fails as nested too deep.
constexpr int kMaxHeaderNesting = 4;
constexpr std::uint32_t kDirectoryAttribute = 0x10;
// A UTF-16 unit becomes at most three bytes of UTF-8.
constexpr std::uint64_t kUtf8PerUnit = 3;

// zlib's crc32 takes a uInt length, so data is fed in pieces of at most 1 GiB (1 << 30). The
// running value carries across pieces, and crc32(0, nullptr, 0) yields the starting value.
std::uint32_t crc32_of(ByteView data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(piece));
    data = data.subspan(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

// The entries being read: how many are kept, and what cut them short.
struct Kept {
  // Starts at the declared file count and only ever shrinks.
  std::uint64_t count = 0;
  InnerBound bound = InnerBound::None;
  // The declared count of whatever imposed the bound, for reporting alongside it.
  std::uint64_t declared = 0;  // of the bounded thing

  // Only a lower count takes effect, and it replaces the reason. From 1000: cut(500, Entries)
  // gives 500; cut(800, Memory) is ignored; cut(300, Memory) gives 300 with bound Memory.
  void cut(std::uint64_t to, InnerBound why, std::uint64_t of) {
    if (to >= count) return;
    count = to;
    bound = why;
    declared = of;
  }
};

struct Names {
  std::vector<std::string> text;
  // Parallel to `text`, one flag per decoded or skipped name.
  std::vector<bool> long_name;  // too long to be a path: not decoded
};

// All `files` names must be there; only the first `kept` are decoded, each once its memory is
// taken. A name too long to be a path is never decoded.
Result<Names> read_names(ByteView data, std::uint64_t files, Kept& kept, MemoryLeft& memory) {
  HeaderCursor in(data);
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("不支持外部存放的文件名");
  Names names;
  // Each name needs at least a two-byte terminator, so 10 bytes of data hold at most 5 names. That
  // caps the string slots reserved before any names are seen.
  std::uint64_t slots = std::min(kept.count, data.size() / 2);
  if (const std::uint64_t fit = memory.fitting(slots, sizeof(std::string)); fit < slots) {
    kept.cut(fit, InnerBound::Memory, files);
    slots = fit;
  }
  (void)memory.take(slots * sizeof(std::string));
  names.text.reserve(static_cast<std::size_t>(slots));
  std::uint64_t found = 0;
  std::uint64_t start = 1;
  // Scans UTF-16LE units from offset 1, just after the external byte; a zero unit ends a name. For
  // data [0, 'a', 0, 0, 0], the unit at 3 ends a one-unit name read from bytes 1..2, and the next
  // name starts at 5. Names past the kept ones are still counted so the total can be checked.
  for (std::uint64_t i = 1; i + 1 < data.size() && found < files; i += 2) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (found < kept.count) {
      const std::uint64_t units = (i - start) / 2;
      // A long name takes no text memory: an empty string and the flag stand in for it.
      if (units > kMaxPathUnits) {
        names.text.emplace_back();
        names.long_name.push_back(true);
      } else if (!memory.take(units * kUtf8PerUnit)) {
        kept.cut(found, InnerBound::Memory, files);
      } else {
        names.text.push_back(codepage::decode_replacing(codepage::Encoding::utf16le,
                                                        data.subspan(start, i - start)));
        names.long_name.push_back(false);
        // Returns the part of the estimate the string does not use. For 4 units, 12 bytes are
        // taken; if the decoded string's capacity is 4, the other 8 go back.
        memory.give(units * kUtf8PerUnit -
                    std::min(units * kUtf8PerUnit, std::uint64_t{names.text.back().capacity()}));
      }
    }
    ++found;
    start = i + 2;
  }
  // Fewer terminators than files fails; extra data after the last expected name is never scanned.
  if (found != files) return bad("文件名少于文件数");
  return names;
}

// The attributes of the first kept files.
Result<std::vector<std::optional<std::uint32_t>>> read_attributes(ByteView data,
                                                                  std::uint64_t files, Kept& kept,
                                                                  MemoryLeft& memory) {
  HeaderCursor in(data);
  // The defined bits cover every file, but only the values of kept files are read. Because values
  // are stored in file order, reading simply stops early.
  TRY_ASSIGN(const BitView defined, in.defined_bits(files));
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("不支持外部存放的属性");
  using Attribute = std::optional<std::uint32_t>;
  // `kept.count` may already have been lowered by the names, so this allocation follows the
  // current count.
  kept.cut(memory.fitting(kept.count, sizeof(Attribute)), InnerBound::Memory, files);
  (void)memory.take(kept.count * sizeof(Attribute));
  std::vector<Attribute> out;
  out.reserve(static_cast<std::size_t>(kept.count));
  for (std::uint64_t i = 0; i < kept.count; ++i) {
    if (!defined[i]) {
      out.emplace_back();
      continue;
    }
    TRY_ASSIGN(const std::uint32_t value, in.u32());
    out.emplace_back(value);
  }
  return out;
}

// Entries past the limits are counted, never built: a few hundred bytes of encoded header can
// declare millions of them.
Result<SevenZipEntries> read_files_info(HeaderCursor& in, const StreamsInfo& info,
                                        const InnerLimits& limits, MemoryLeft& memory) {
  const std::uint64_t streams = info.substreams;
  TRY_ASSIGN(const std::uint64_t files, in.number());
  // Files without data need a bit each in the empty-stream vector; files with data a stream each.
  if (files > in.remaining() * 8 + streams) return bad("文件数超出头部的容量");
  Kept kept{files};
  kept.cut(limits.entries, InnerBound::Entries, files);
  kept.cut(memory.fitting(kept.count, sizeof(SevenZipEntry)), InnerBound::Memory, files);
  (void)memory.take(kept.count * sizeof(SevenZipEntry));
  BitView empty_stream;
  BitView empty_file;
  BitView anti;
  Names names;
  std::vector<std::optional<std::uint32_t>> attributes;
  std::uint64_t empty_count = 0;
  while (true) {
    TRY_ASSIGN(const std::uint64_t type, in.number());
    if (type == kEnd) break;
    TRY_ASSIGN(const std::uint64_t size, in.number());
    TRY_ASSIGN(const ByteView data, in.bytes(size));
    // Each property is parsed from its own cursor over exactly `size` bytes, so the outer cursor
    // always moves past the whole property whatever is read from it.
    HeaderCursor property(data);
    switch (type) {
      case kEmptyStream: {
        TRY_ASSIGN(empty_stream, property.bits(files));
        // The empty-file and anti bits are indexed only among stream-less files, so their length
        // comes from this count.
        empty_count = empty_stream.count();
        break;
      }
      case kEmptyFile: {
        TRY_ASSIGN(empty_file, property.bits(empty_count));
        break;
      }
      case kAnti: {
        TRY_ASSIGN(anti, property.bits(empty_count));
        break;
      }
      case kName: {
        // Reading names or attributes can cut `kept` further for memory. Vectors from properties
        // that are absent stay empty.
        TRY_ASSIGN(names, read_names(data, files, kept, memory));
        break;
      }
      case kWinAttributes: {
        TRY_ASSIGN(attributes, read_attributes(data, files, kept, memory));
        break;
      }
      default:
        break;  // times, start positions, padding: not needed for a listing
    }
  }
  SevenZipEntries out;
  out.declared = files;
  out.entries.reserve(static_cast<std::size_t>(kept.count));
  std::uint64_t empty_index = 0;
  std::uint64_t stream = 0;
  std::size_t folder = 0;
  std::uint64_t in_folder = 0;
  for (std::uint64_t i = 0; i < kept.count; ++i) {
    SevenZipEntry entry;
    // Names and attributes may be fewer than kept entries, for example when the property is
    // absent; such entries keep their defaults.
    if (i < names.text.size()) {
      entry.name = std::move(names.text[i]);
      entry.long_name = names.long_name[i];
    }
    if (i < attributes.size()) entry.attributes = attributes[i];
    entry.has_stream = !empty_stream[i];
    if (!entry.has_stream) {
      const bool is_empty_file = empty_file[empty_index];
      entry.is_anti = anti[empty_index];
      // A stream-less entry not marked as an empty file is a directory.
      entry.is_dir = !is_empty_file;
      ++empty_index;
    } else {
      // Skips folders whose files are used up, including folders with zero files. With
      // unpack_streams 2, 0, 1, streams 0 and 1 fall in folder 0 and stream 2 in folder 2.
      while (folder < info.folders.size() && in_folder >= info.folders[folder].unpack_streams) {
        ++folder;
        in_folder = 0;
      }
      // Running past the kept folders or sizes is a cut, not an error, unless the streams info
      // declares no more streams at all. The bound reported is the one streams info recorded, or
      // Memory if it recorded none, with the matching declared count.
      if (folder >= info.folders.size() || stream >= info.substream_sizes.size()) {
        if (stream >= info.substreams) return bad("有数据的文件多于数据流");
        // The header declares this file's block, but it is past the blocks kept.
        const InnerBound why = info.bound == InnerBound::None ? InnerBound::Memory : info.bound;
        kept.cut(i, why,
                 why == InnerBound::Blocks        ? info.folder_count
                 : why == InnerBound::PackStreams ? info.pack_streams
                                                  : files);
        break;
      }
      entry.size = info.substream_sizes[stream++];
      // The format gives packed size per folder, so it is reported once, on the folder's first
      // file.
      entry.packed_size = in_folder == 0 ? folder_packed_size(info, folder) : 0;
      entry.folder = folder;
      ++in_folder;
    }
    // The attribute's directory bit makes an entry a directory even when it has a stream.
    if (entry.attributes && (*entry.attributes & kDirectoryAttribute)) entry.is_dir = true;
    out.entries.push_back(std::move(entry));
  }
  out.bound = kept.bound;
  out.bound_declared = kept.declared;
  return out;
}

// Properties must appear in this order. Each is optional, and any id out of place reaches the
// final end check and fails. Additional streams info is parsed and discarded; missing main streams
// info leaves an empty StreamsInfo.
Result<SevenZipEntries> read_header(HeaderCursor& in, std::uint64_t archive_size,
                                    const InnerLimits& limits, MemoryLeft& memory) {
  StreamsInfo main;
  TRY_ASSIGN(std::uint64_t id, in.number());
  if (id == kArchiveProperties) {
    while (true) {
      TRY_ASSIGN(const std::uint64_t type, in.number());
      if (type == kEnd) break;
      TRY(in.skip_data());
    }
    TRY_ASSIGN(id, in.number());
  }
  if (id == kAdditionalStreamsInfo) {
    TRY(read_streams_info(in, archive_size, memory));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kMainStreamsInfo) {
    // Only the sizes of as many files with data as the entry limit allows are kept.
    TRY_ASSIGN(main, read_streams_info(in, archive_size, memory, limits.entries));
    TRY_ASSIGN(id, in.number());
  }
  SevenZipEntries entries;
  if (id == kFilesInfo) {
    TRY_ASSIGN(entries, read_files_info(in, main, limits, memory));
    TRY_ASSIGN(id, in.number());
  }
  if (id != kEnd) return bad("头部没有以结束属性结尾");
  return entries;
}

// An encoded header is the first folder of its streams info, decoded; its bytes are taken from
// the memory and from what decoding may still produce before it is decoded.
Result<Bytes> decode_header(HeaderCursor& in, const ArchiveWindow& archive,
                            const InnerLimits& limits, MemoryLeft& memory) {
  TRY_ASSIGN(const StreamsInfo info, read_streams_info(in, archive.size, memory));
  if (info.folder_count == 0) return bad("编码头部没有数据块");
  // Folders were declared but none fit in memory.
  if (info.folders.empty()) return past_bound("编码头部的流信息超出剩余的内存", "列表的内存上限");
  const Folder& folder = info.folders.front();
  const std::uint64_t size = folder.unpack_size;
  if (size > kMaxSevenZipHeader) {
    return past_bound(fmt::format("编码头部 {} 字节，超过 {} 字节的上限", size, kMaxSevenZipHeader),
                      "内层归档编码头部的大小上限");
  }
  if (folder.packed_streams != 1) return bad("编码头部含多个压缩流");
  if (limits.decode_left && size > *limits.decode_left) {
    return past_bound(
        fmt::format("编码头部 {} 字节，超过解压预算剩余的 {} 字节", size, *limits.decode_left),
        "列表的解压预算");
  }
  // The decoded size is taken before decoding. read_7z_entries gives it back once this buffer is
  // replaced or the listing is done.
  if (!memory.take(size)) {
    return past_bound(
        fmt::format("编码头部 {} 字节，超过列表内存剩余的 {} 字节", size, memory.left()),
        "列表的内存上限");
  }
  if (limits.decode_left) *limits.decode_left -= size;
  // read_streams_info checked that every pack stream lies in the archive.
  const std::uint64_t offset = kSignatureHeaderSize + info.pack_position;
  const auto held = archive.bytes(offset, info.pack_sizes.front());
  if (!held) return bad("编码头部位于归档中未保留的部分");
  TRY_ASSIGN(Bytes header, decode_7z_folder(info.first_coders, *held, size, memory));
  // The decoded header is checked only when its folder declares a CRC.
  if (folder.crc && crc32_of(header) != *folder.crc) {
    return bad("编码头部校验和不符");
  }
  return header;
}

}  // namespace

Result<SevenZipEntries> read_7z_entries(ByteView archive, const InnerLimits& limits) {
  return read_7z_entries(ArchiveWindow::whole(archive), limits);
}

// The memory is a fresh budget from `limits.memory`, whose remainder is discarded with this call.
Result<SevenZipEntries> read_7z_entries(const ArchiveWindow& archive, const InnerLimits& limits) {
  MemoryLeft memory(limits.memory);
  return read_7z_entries(archive, limits, memory);
}

Result<SevenZipEntries> read_7z_entries(const ArchiveWindow& archive, const InnerLimits& limits,
                                        MemoryLeft& memory) {
  const ByteReader file(archive.head);
  const auto signature = file.bytes(0, kSignature.size());
  if (!signature || !std::equal(kSignature.begin(), kSignature.end(), signature->begin())) {
    return fail("不是 7z 归档：缺少签名");
  }
  if (!file.has(0, kSignatureHeaderSize)) return bad("签名头部被截断");
  // Only major version 0 is accepted; the minor byte at offset 7 is only reported.
  const std::uint8_t major = *file.u8(6);
  if (major != 0) return bad(fmt::format("不支持的版本 {}.{}", major, *file.u8(7)));
  // The start-header CRC at offset 8 covers bytes 12 to 31: next-header offset, size and CRC.
  const ByteView start = *file.bytes(12, 20);
  if (crc32_of(start) != *file.u32le(8)) {
    return bad("起始头部校验和不符");
  }
  const std::uint64_t next_offset = *file.u64le(12);
  const std::uint64_t next_size = *file.u64le(20);
  const std::uint32_t next_crc = *file.u32le(28);
  // A zero-length next header lists as an archive with no entries.
  if (next_size == 0) return SevenZipEntries{};
  // Written as subtractions so a huge offset cannot wrap. For a 100-byte archive the offset may be
  // at most 68, and the size at most 68 minus the offset.
  if (next_offset > archive.size - kSignatureHeaderSize ||
      next_size > archive.size - kSignatureHeaderSize - next_offset) {
    return bad("后续头部超出归档末尾");
  }
  const auto next = archive.bytes(kSignatureHeaderSize + next_offset, next_size);
  if (!next) return bad("后续头部位于归档中未保留的部分");
  if (crc32_of(*next) != next_crc) {
    return bad("后续头部校验和不符");
  }
  // The decoded header in use; the one it came from is given back once it is replaced.
  Bytes decoded;
  ByteView header = *next;
  for (int level = 0; level <= kMaxHeaderNesting; ++level) {
    HeaderCursor in(header);
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kHeader) {
      // `header` may view `decoded`, so that buffer is given back only after read_header returns.
      auto entries = read_header(in, archive.size, limits, memory);
      memory.give(decoded.size());
      return entries;
    }
    if (id != kEncodedHeader) return bad(fmt::format("意外的头部属性 0x{:02X}", id));
    TRY_ASSIGN(Bytes next_level, decode_header(in, archive, limits, memory));
    // The previous level's buffer is returned here; the new one's memory was taken in
    // decode_header.
    memory.give(decoded.size());
    decoded = std::move(next_level);
    header = decoded;
  }
  return bad("编码头部嵌套过深");
}

}  // namespace tarvok::inner
