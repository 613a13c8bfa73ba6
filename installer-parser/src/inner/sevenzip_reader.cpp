#include "inner/sevenzip_reader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zlib.h>

#include "base/byte_reader.hpp"
#include "base/utf8.hpp"
#include "inner/sevenzip_decode.hpp"

namespace tarvok::inner {
namespace {

constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint64_t kSignatureHeaderSize = 32;
constexpr std::uint64_t kMaxCodersPerFolder = 64;
constexpr std::uint64_t kMaxStreamsPerCoder = 64;
constexpr int kMaxHeaderNesting = 4;
constexpr std::uint32_t kDirectoryAttribute = 0x10;

enum Id : std::uint64_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

std::uint32_t crc32_of(ByteView data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(piece));
    data = data.subspan(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

tl::unexpected<Error> bad(std::string_view why) {
  return fail(fmt::format("7z header: {}", why));
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, bool& overflow) {
  if (a > UINT64_MAX - b) overflow = true;
  return a + b;
}

// The 7z header's own encodings over a bounds-checked cursor.
class HeaderCursor {
 public:
  explicit HeaderCursor(ByteView data) : cursor_(ByteReader(data)) {}

  std::uint64_t remaining() const { return cursor_.remaining(); }

  Result<std::uint8_t> byte() { return ended(cursor_.u8()); }
  Result<ByteView> bytes(std::uint64_t n) { return ended(cursor_.bytes(n)); }
  Result<std::uint32_t> u32() { return ended(cursor_.u32le()); }
  Result<std::uint64_t> u64() { return ended(cursor_.u64le()); }

  // The first byte's leading one bits count the bytes that follow; its remaining bits are the
  // value's highest part.
  Result<std::uint64_t> number() {
    TRY_ASSIGN(const std::uint8_t first, byte());
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const std::uint64_t high = first & (mask - 1u);
        return value | (high << (8 * i));
      }
      TRY_ASSIGN(const std::uint8_t next, byte());
      value |= std::uint64_t{next} << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  // A count of items that each take at least `item_bytes` bytes of what is left.
  Result<std::uint64_t> count(std::uint64_t item_bytes, std::string_view what) {
    TRY_ASSIGN(const std::uint64_t n, number());
    if (item_bytes != 0 && n > remaining() / item_bytes) {
      return bad(fmt::format("{} count {} does not fit in the header", what, n));
    }
    return n;
  }

  Status expect(Id id) {
    TRY_ASSIGN(const std::uint64_t got, number());
    if (got != id) return bad(fmt::format("expected property 0x{:02X}, got 0x{:02X}", +id, got));
    return {};
  }

  Status skip_data() {
    TRY_ASSIGN(const std::uint64_t size, number());
    TRY(bytes(size));
    return {};
  }

  // MSB first within each byte.
  Result<std::vector<bool>> bits(std::uint64_t n) {
    TRY_ASSIGN(const ByteView packed, bytes(n / 8 + (n % 8 != 0)));
    std::vector<bool> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    return out;
  }
  // An "all defined" byte, else a bit vector.
  Result<std::vector<bool>> defined_bits(std::uint64_t n) {
    TRY_ASSIGN(const std::uint8_t all, byte());
    if (all != 0) {
      if (n > remaining() * 8 + 8) return bad("defined-vector larger than the header");
      return std::vector<bool>(n, true);
    }
    return bits(n);
  }

  Result<std::vector<std::optional<std::uint32_t>>> digests(std::uint64_t n) {
    TRY_ASSIGN(const std::vector<bool> defined, defined_bits(n));
    std::vector<std::optional<std::uint32_t>> out;
    for (bool d : defined) {
      if (!d) {
        out.emplace_back();
        continue;
      }
      TRY_ASSIGN(const std::uint32_t crc, u32());
      out.emplace_back(crc);
    }
    return out;
  }

 private:
  template <typename T>
  static Result<T> ended(Result<T> value) {
    if (!value) return bad("header ends inside a property");
    return value;
  }
  ByteCursor cursor_;
};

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
  std::vector<std::uint64_t> substream_sizes;  // per file with data, in folder order
};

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
      TRY(in.digests(streams));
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

Status read_substreams_info(HeaderCursor& in, StreamsInfo& info) {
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
  for (std::size_t f = 0; f < info.folders.size(); ++f) {
    const std::uint64_t n = info.unpack_streams[f];
    if (n == 0) continue;
    std::uint64_t sum = 0;
    for (std::uint64_t j = 1; j < n; ++j) {
      TRY_ASSIGN(const std::uint64_t size, in.number());
      sum = checked_add(sum, size, overflow);
      info.substream_sizes.push_back(size);
    }
    const std::uint64_t folder_size = info.folders[f].unpack_size();
    if (overflow || sum > folder_size) return bad("substream sizes exceed their folder");
    info.substream_sizes.push_back(folder_size - sum);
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
      TRY(in.digests(unknown));
    } else {
      TRY(in.skip_data());
    }
    TRY_ASSIGN(id, in.number());
  }
  return {};
}

Result<StreamsInfo> read_streams_info(HeaderCursor& in, std::uint64_t archive_size) {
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
    TRY(read_substreams_info(in, info));
    TRY_ASSIGN(id, in.number());
  } else {
    info.unpack_streams.assign(info.folders.size(), 1);
    for (const Folder& folder : info.folders) info.substream_sizes.push_back(folder.unpack_size());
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

std::string utf16le_to_utf8(ByteView units) {
  std::string out;
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    char32_t cp = units[i] | (units[i + 1] << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < units.size()) {
      const char32_t low = units[i + 2] | (units[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    utf8::append(out, cp);
  }
  return out;
}

Result<std::vector<std::string>> read_names(ByteView data, std::uint64_t files) {
  HeaderCursor in(data);
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("external names are not supported");
  std::vector<std::string> names;
  std::uint64_t start = 1;
  for (std::uint64_t i = 1; i + 1 < data.size() && names.size() < files; i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      names.push_back(utf16le_to_utf8(data.subspan(start, i - start)));
      start = i + 2;
    }
  }
  if (names.size() != files) return bad("fewer names than files");
  return names;
}

Result<std::vector<std::optional<std::uint32_t>>> read_attributes(ByteView data,
                                                                  std::uint64_t files) {
  HeaderCursor in(data);
  TRY_ASSIGN(const std::vector<bool> defined, in.defined_bits(files));
  TRY_ASSIGN(const std::uint8_t external, in.byte());
  if (external != 0) return bad("external attributes are not supported");
  std::vector<std::optional<std::uint32_t>> out;
  for (bool d : defined) {
    if (!d) {
      out.emplace_back();
      continue;
    }
    TRY_ASSIGN(const std::uint32_t value, in.u32());
    out.emplace_back(value);
  }
  return out;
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

Result<std::vector<SevenZipEntry>> read_files_info(HeaderCursor& in, const StreamsInfo& info) {
  const std::uint64_t streams = info.substream_sizes.size();
  TRY_ASSIGN(const std::uint64_t files, in.number());
  // Files without data need a bit each in the empty-stream vector; files with data a stream each.
  if (files > in.remaining() * 8 + streams) return bad("file count does not fit in the header");
  std::vector<bool> empty_stream(files, false);
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::vector<std::string> names;
  std::vector<std::optional<std::uint32_t>> attributes;
  std::uint64_t empty_count = 0;
  while (true) {
    TRY_ASSIGN(const std::uint64_t type, in.number());
    if (type == kEnd) break;
    TRY_ASSIGN(const std::uint64_t size, in.number());
    TRY_ASSIGN(const ByteView data, in.bytes(size));
    HeaderCursor property(data);
    switch (type) {
      case kEmptyStream: {
        TRY_ASSIGN(empty_stream, property.bits(files));
        empty_count =
            static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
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
        TRY_ASSIGN(names, read_names(data, files));
        break;
      }
      case kWinAttributes: {
        TRY_ASSIGN(attributes, read_attributes(data, files));
        break;
      }
      default:
        break;  // times, start positions, padding: not needed for a listing
    }
  }
  std::vector<SevenZipEntry> entries;
  std::uint64_t empty_index = 0;
  std::uint64_t stream = 0;
  std::size_t folder = 0;
  std::uint64_t in_folder = 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    SevenZipEntry entry;
    if (i < names.size()) entry.name = names[i];
    if (i < attributes.size()) entry.attributes = attributes[i];
    entry.has_stream = !empty_stream[i];
    if (!entry.has_stream) {
      const bool is_empty_file = empty_index < empty_file.size() && empty_file[empty_index];
      entry.is_anti = empty_index < anti.size() && anti[empty_index];
      entry.is_dir = !is_empty_file;
      ++empty_index;
    } else {
      while (folder < info.folders.size() && in_folder >= info.unpack_streams[folder]) {
        ++folder;
        in_folder = 0;
      }
      if (folder >= info.folders.size() || stream >= streams) {
        return bad("more files with data than streams");
      }
      entry.size = info.substream_sizes[stream++];
      entry.packed_size = in_folder == 0 ? folder_packed_size(info, folder) : 0;
      entry.folder = folder;
      ++in_folder;
    }
    if (entry.attributes && (*entry.attributes & kDirectoryAttribute)) entry.is_dir = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<SevenZipEntry>> read_header(HeaderCursor& in, std::uint64_t archive_size) {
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
    TRY(read_streams_info(in, archive_size));
    TRY_ASSIGN(id, in.number());
  }
  if (id == kMainStreamsInfo) {
    TRY_ASSIGN(main, read_streams_info(in, archive_size));
    TRY_ASSIGN(id, in.number());
  }
  std::vector<SevenZipEntry> entries;
  if (id == kFilesInfo) {
    TRY_ASSIGN(entries, read_files_info(in, main));
    TRY_ASSIGN(id, in.number());
  }
  if (id != kEnd) return bad("header not terminated by an end property");
  return entries;
}

// An encoded header is the first folder of its streams info, decoded.
Result<Bytes> decode_header(HeaderCursor& in, ByteView archive) {
  TRY_ASSIGN(const StreamsInfo info, read_streams_info(in, archive.size()));
  if (info.folders.empty()) return bad("encoded header without a folder");
  const Folder& folder = info.folders.front();
  if (folder.unpack_size() > kMaxSevenZipHeader) {
    return bad(fmt::format("encoded header of {} bytes is larger than the limit of {} bytes",
                           folder.unpack_size(), kMaxSevenZipHeader));
  }
  if (folder.packed_streams != 1) return bad("encoded header with several packed streams");
  // read_streams_info checked that every pack stream lies in the archive.
  const std::uint64_t offset = kSignatureHeaderSize + info.pack_position;
  const ByteView packed = archive.subspan(offset, info.pack_sizes.front());
  TRY_ASSIGN(Bytes header, decode_7z_folder(folder.coders, packed, folder.unpack_size()));
  if (folder.crc && crc32_of(header) != *folder.crc) {
    return bad("checksum mismatch in the encoded header");
  }
  return header;
}

}  // namespace

Result<std::vector<SevenZipEntry>> read_7z_entries(ByteView archive) {
  const ByteReader file(archive);
  const auto signature = file.bytes(0, kSignature.size());
  if (!signature || !std::equal(kSignature.begin(), kSignature.end(), signature->begin())) {
    return fail("not a 7z archive: signature missing");
  }
  if (!file.has(0, kSignatureHeaderSize)) return bad("signature header truncated");
  const std::uint8_t major = *file.u8(6);
  if (major != 0) return bad(fmt::format("unsupported version {}.{}", major, *file.u8(7)));
  const ByteView start = *file.bytes(12, 20);
  if (crc32_of(start) != *file.u32le(8)) {
    return bad("checksum mismatch in the start header");
  }
  const std::uint64_t next_offset = *file.u64le(12);
  const std::uint64_t next_size = *file.u64le(20);
  const std::uint32_t next_crc = *file.u32le(28);
  if (next_size == 0) return std::vector<SevenZipEntry>{};
  const ByteReader after(*file.tail(kSignatureHeaderSize));
  const auto next = after.bytes(next_offset, next_size);
  if (!next) return bad("next header lies beyond the end of the archive");
  if (crc32_of(*next) != next_crc) {
    return bad("checksum mismatch in the next header");
  }
  Bytes decoded;
  ByteView header = *next;
  for (int level = 0; level <= kMaxHeaderNesting; ++level) {
    HeaderCursor in(header);
    TRY_ASSIGN(const std::uint64_t id, in.number());
    if (id == kHeader) return read_header(in, archive.size());
    if (id != kEncodedHeader) return bad(fmt::format("unexpected header property 0x{:02X}", id));
    TRY_ASSIGN(decoded, decode_header(in, archive));
    header = decoded;
  }
  return bad("encoded headers nested too deeply");
}

}  // namespace tarvok::inner
