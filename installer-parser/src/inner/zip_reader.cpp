/*
 * Lists a zip archive from its central directory. ZipArchive::open finds the end record in the
 * held tail, follows a ZIP64 locator found just before it, and checks that the directory lies both
 * in the archive and in the tail. It then walks every entry header once to check its length,
 * keeping only the tail-relative offsets of the first max_entries. ZipArchive::entry rereads one
 * kept header on demand and applies ZIP64 values. It decodes the name by UTF-8 flag, Unicode Path
 * field, host or code page 437. Finally it checks that the local header and the compressed data
 * fit in the archive.
 */
#include "inner/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <zlib.h>

#include "base/byte_reader.hpp"
#include "base/utf8.hpp"

namespace tarvok::inner {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kZip64EndSize = 56;
constexpr std::uint64_t kDirectoryEntrySize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::uint16_t kUtf8Flag = 0x0800;
// Hosts of the "version made by" field whose archivers store names in the locale's bytes, UTF-8
// on today's systems.
constexpr std::uint8_t kUnixHost = 3;
constexpr std::uint8_t kMacOsHost = 19;

// Characters for bytes 0x80 to 0xFF, indexed by byte minus 0x80 in decode_cp437.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

tl::unexpected<Error> invalid(std::string_view why) {
  return fail(fmt::format("zip 归档无效：{}", why));
}

struct Directory {
  // Archive-wide when read; open rebases it to the held tail.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// The end record is the last signature that leaves room for its own comment: a comment may hold
// the signature's bytes too.
std::optional<std::uint64_t> find_end_record(const ByteReader& in) {
  if (in.size() < kEndSize) return std::nullopt;
  const std::uint64_t last = in.size() - kEndSize;
  // Only the last 22 + 65535 bytes can hold the record. For a 100-byte tail the scan runs from 78
  // down to 0.
  const std::uint64_t first = last > kMaxComment ? last - kMaxComment : 0;
  for (std::uint64_t at = last + 1; at-- > first;) {
    if (*in.u32le(at) != kEndSignature) continue;
    if (at + kEndSize + *in.u16le(at + 20) == in.size()) return at;
  }
  // If no signature's comment length reaches exactly the end, the last signature found is used
  // anyway.
  for (std::uint64_t at = last + 1; at-- > first;) {
    if (*in.u32le(at) == kEndSignature) return at;
  }
  return std::nullopt;
}

// `base`: where the bytes of `in` start in the archive.
Result<Directory> read_zip64_end(const ByteReader& in, std::uint64_t locator, std::uint64_t base) {
  const std::uint32_t disk = *in.u32le(locator + 4);
  const std::uint64_t absolute = *in.u64le(locator + 8);
  // An offset before the held tail becomes UINT64_MAX, so the `has` check below fails.
  const std::uint64_t offset = absolute >= base ? absolute - base : UINT64_MAX;
  const std::uint32_t disks = *in.u32le(locator + 16);
  if (disk != 0 || disks > 1) return invalid("不支持分卷 zip 文件");
  if (!in.has(offset, kZip64EndSize) || *in.u32le(offset) != kZip64EndSignature) {
    return invalid("ZIP64 中央目录结束记录无效");
  }
  // Both disk numbers must be zero, and the entries on this disk must equal the total.
  if (*in.u32le(offset + 16) != 0 || *in.u32le(offset + 20) != 0 ||
      *in.u64le(offset + 24) != *in.u64le(offset + 32)) {
    return invalid("不支持分卷 zip 文件");
  }
  // Directory offset at 48, size at 40, total entries at 32.
  return Directory{*in.u64le(offset + 48), *in.u64le(offset + 40), *in.u64le(offset + 32)};
}

Result<Directory> read_end(const ByteReader& in, std::uint64_t base) {
  const auto end = find_end_record(in);
  if (!end) return invalid("找不到中央目录结束记录（EOCD）");
  const std::uint64_t at = *end;
  const std::uint16_t disk = *in.u16le(at + 4);
  const std::uint16_t directory_disk = *in.u16le(at + 6);
  const std::uint16_t disk_entries = *in.u16le(at + 8);
  const std::uint16_t entries = *in.u16le(at + 10);
  if (disk != 0 || directory_disk != 0 || disk_entries != entries) {
    return invalid("不支持分卷 zip 文件");
  }
  // A ZIP64 locator sits immediately before the end record, and its values replace the 32-bit
  // ones.
  if (at >= kLocatorSize && *in.u32le(at - kLocatorSize) == kZip64LocatorSignature) {
    return read_zip64_end(in, at - kLocatorSize, base);
  }
  return Directory{*in.u32le(at + 16), *in.u32le(at + 12), entries};
}

// The data of the first extra field with `id`; a field that runs past the block ends the walk.
Result<std::optional<ByteView>> find_extra(ByteView extra, std::uint16_t id) {
  const ByteReader in(extra);
  std::uint64_t at = 0;
  while (in.has(at, 4)) {
    const std::uint16_t field_id = *in.u16le(at);
    const std::uint16_t length = *in.u16le(at + 2);
    const auto field = in.bytes(at + 4, length);
    // A field running past the block is an error, not an absent field.
    if (!field) return invalid("扩展字段超出所在条目");
    if (field_id == id) return std::optional<ByteView>(*field);
    at += 4 + length;
  }
  return std::optional<ByteView>();
}

// The ZIP64 extra field holds the 64-bit forms of exactly the fields whose 32-bit value is all
// ones, in this order.
Status apply_zip64_extra(ByteView extra, ZipEntry& entry, std::uint64_t& local_offset,
                         bool size_max, bool compressed_max, bool offset_max) {
  TRY_ASSIGN(const std::optional<ByteView> field, find_extra(extra, kZip64ExtraId));
  if (!field) return {};
  ByteCursor cursor{ByteReader(*field)};
  const auto take = [&](bool wanted, std::uint64_t& value) -> Status {
    if (!wanted) return {};
    auto v = cursor.u64le();
    if (!v) return invalid("ZIP64 扩展字段过短");
    value = *v;
    return {};
  };
  TRY(take(size_max, entry.size));
  TRY(take(compressed_max, entry.compressed_size));
  TRY(take(offset_max, local_offset));
  return {};
}

// The Unicode Path extra field: version 1, the CRC-32 of the name it stands for, the UTF-8 name.
// A field whose checksum does not match was left behind by a tool that renamed the entry.
std::optional<std::string> unicode_path(ByteView extra, ByteView raw_name) {
  const auto field = find_extra(extra, kUnicodePathExtraId);
  // A malformed extra block is treated as having no Unicode Path.
  if (!field || !*field) return std::nullopt;
  const ByteReader in(**field);
  if (in.u8(0).value_or(0) != 1 || !in.has(1, 4)) return std::nullopt;
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), raw_name.data(), static_cast<uInt>(raw_name.size())));
  // The CRC at offset 1 must match the raw name; the UTF-8 name starts at offset 5.
  if (*in.u32le(1) != crc) return std::nullopt;
  return utf8::decode_lossy(*in.tail(5));
}

// Without the UTF-8 flag a name is code page 437, unless a Unicode Path field vouches for another
// form or a Unix or macOS archiver stored bytes that are valid UTF-8.
std::string entry_name(ByteView raw, ByteView extra, std::uint16_t flags, std::uint16_t made_by) {
  if (flags & kUtf8Flag) return utf8::decode_lossy(raw);
  if (auto unicode = unicode_path(extra, raw)) return std::move(*unicode);
  const auto host = static_cast<std::uint8_t>(made_by >> 8);
  // The host is the high byte of "version made by".
  if ((host == kUnixHost || host == kMacOsHost) && !utf8::first_invalid(raw)) {
    return std::string(raw.begin(), raw.end());
  }
  return decode_cp437(raw);
}

}  // namespace

std::string decode_cp437(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Bytes below 0x80 pass through unchanged.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      utf8::append(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

Result<ZipArchive> ZipArchive::open(ByteView archive, std::uint64_t max_entries) {
  return open(ArchiveWindow::whole(archive), max_entries);
}

Result<ZipArchive> ZipArchive::open(const ArchiveWindow& archive, std::uint64_t max_entries) {
  // Offsets in `in` are relative to the start of the held tail; `base` converts from archive
  // offsets.
  const std::uint64_t base = archive.tail_offset();
  const ByteReader in(archive.tail);
  TRY_ASSIGN(Directory directory, read_end(in, base));
  // Compared with the whole archive's size before rebasing. The subtraction avoids overflow.
  if (directory.offset > archive.size || directory.size > archive.size - directory.offset) {
    return invalid("中央目录位于归档之外");
  }
  if (directory.offset < base) {
    return invalid("中央目录位于归档中未保留的部分");
  }
  directory.offset -= base;
  // Every directory entry takes at least 46 bytes, so the count is checked before it is trusted.
  if (directory.entries > directory.size / kDirectoryEntrySize) {
    return invalid("条目数超出中央目录的容量");
  }
  ZipArchive out;
  out.archive_ = archive;
  out.declared_ = directory.entries;
  out.entry_offsets_.reserve(std::min(directory.entries, max_entries));
  const ByteReader entries = *in.sub(directory.offset, directory.size);
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
    if (!entries.has(at, kDirectoryEntrySize) || *entries.u32le(at) != kDirectorySignature) {
      return invalid("中央目录条目头无效");
    }
    // The name, extra and comment lengths at offsets 28, 30 and 32 give the variable part.
    const std::uint64_t variable =
        std::uint64_t{*entries.u16le(at + 28)} + *entries.u16le(at + 30) + *entries.u16le(at + 32);
    if (!entries.has(at + kDirectoryEntrySize, variable)) {
      return invalid("中央目录条目头无效");
    }
    // Every entry is still walked to validate the directory, but only the first offsets are
    // stored.
    if (i < max_entries) out.entry_offsets_.push_back(directory.offset + at);
    at += kDirectoryEntrySize + variable;
  }
  return out;
}

Result<ZipEntry> ZipArchive::entry(std::uint64_t index) const {
  if (index >= entry_offsets_.size()) return fail("归档中没有指定的条目");
  const ByteReader in(archive_.tail);
  const std::uint64_t at = entry_offsets_[index];
  ZipEntry entry;
  entry.flags = *in.u16le(at + 8);
  entry.method = *in.u16le(at + 10);
  const std::uint32_t compressed = *in.u32le(at + 20);
  const std::uint32_t size = *in.u32le(at + 24);
  const std::uint16_t name_length = *in.u16le(at + 28);
  const std::uint16_t extra_length = *in.u16le(at + 30);
  const std::uint32_t local = *in.u32le(at + 42);
  entry.compressed_size = compressed;
  entry.size = size;
  std::uint64_t local_offset = local;
  const ByteView name = *in.bytes(at + kDirectoryEntrySize, name_length);
  const ByteView extra = *in.bytes(at + kDirectoryEntrySize + name_length, extra_length);
  // Only fields whose 32-bit value is all ones are replaced, in the order apply_zip64_extra
  // expects.
  TRY(apply_zip64_extra(extra, entry, local_offset, size == 0xFFFFFFFF, compressed == 0xFFFFFFFF,
                        local == 0xFFFFFFFF));
  entry.raw_name.assign(name.begin(), name.end());
  entry.name = entry_name(name, extra, entry.flags, *in.u16le(at + 4));

  const std::uint64_t length = archive_.size;
  // The local offset is archive-wide, so it is checked against the whole archive size.
  if (local_offset > length || kLocalHeaderSize > length - local_offset) {
    return invalid("本地文件头无效");
  }
  std::uint64_t local_variable = 0;
  // The local header is checked only when it lies in a held piece. Otherwise its name and extra
  // lengths count as 0.
  if (const auto local = archive_.bytes(local_offset, kLocalHeaderSize)) {
    const ByteReader header(*local);
    if (*header.u32le(0) != kLocalSignature) return invalid("本地文件头无效");
    local_variable = std::uint64_t{*header.u16le(26)} + *header.u16le(28);
    if (local_variable > length - local_offset - kLocalHeaderSize) {
      return invalid("本地文件头无效");
    }
  }
  const std::uint64_t data_at = local_offset + kLocalHeaderSize + local_variable;
  // The compressed data must fit between its start and the archive's end.
  if (entry.compressed_size > length - data_at) {
    return invalid("条目数据超出归档末尾");
  }
  return entry;
}

}  // namespace tarvok::inner
