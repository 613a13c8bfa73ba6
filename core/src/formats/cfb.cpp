/*
 * Reads an OLE2 compound file (CFB) strictly enough that a package other readers would refuse, or
 * read differently, is rejected. Reader::open runs its steps in a fixed order, each using the
 * results of the one before. First the header, then the FAT gathered through the header's and
 * DIFAT sectors' ids. Next the directory and mini stream, read through FAT chains, then the
 * directory tree and its names. Last, an allocation check that no two chains share a sector.
 * Streams are then read by index or path: small ones out of the cached mini stream, large ones in
 * pieces from the source.
 */
#include "formats/cfb.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/utf8.hpp"

namespace tarvok::cfb {
namespace {

constexpr std::uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Header fields.
constexpr std::uint64_t kHeaderMinorVersion = 24;
constexpr std::uint64_t kHeaderMajorVersion = 26;
constexpr std::uint64_t kHeaderByteOrder = 28;
constexpr std::uint64_t kHeaderSectorShift = 30;
constexpr std::uint64_t kHeaderMiniSectorShift = 32;
constexpr std::uint64_t kHeaderDirectorySectorCount = 40;
constexpr std::uint64_t kHeaderFatSectorCount = 44;
constexpr std::uint64_t kHeaderFirstDirectorySector = 48;
constexpr std::uint64_t kHeaderMiniStreamCutoff = 56;
constexpr std::uint64_t kHeaderFirstMiniFatSector = 60;
constexpr std::uint64_t kHeaderMiniFatSectorCount = 64;
constexpr std::uint64_t kHeaderFirstDifatSector = 68;
constexpr std::uint64_t kHeaderDifatSectorCount = 72;
constexpr std::uint64_t kHeaderDifat = 76;
// Directory entry fields.
constexpr std::uint64_t kEntryName = 0;
constexpr std::uint64_t kEntryNameSize = 64;
constexpr std::uint64_t kEntryNameLength = 64;
constexpr std::uint64_t kEntryType = 66;
constexpr std::uint64_t kEntryColor = 67;
constexpr std::uint64_t kEntryLeft = 68;
constexpr std::uint64_t kEntryRight = 72;
constexpr std::uint64_t kEntryChild = 76;
constexpr std::uint64_t kEntryClsid = 80;
constexpr std::uint64_t kEntryStateBits = 96;
constexpr std::uint64_t kEntryTimes = 100;
constexpr std::uint64_t kEntryStart = 116;
constexpr std::uint64_t kEntryStreamSize = 120;
constexpr std::uint64_t kEntryStreamSizeHigh = 124;

constexpr std::uint16_t kByteOrderMark = 0xFFFE;
constexpr std::uint32_t kStandardCutoff = 4096;

// Upper-cases a UTF-16 unit for name ordering. Lower-case ASCII, Latin-1, Greek and Cyrillic
// letters in the listed ranges move down 0x20, or 0x50 for U+0450–U+045F; any other unit compares
// as itself.
std::uint16_t upper_unit(std::uint16_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ||
      (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) {
    return static_cast<std::uint16_t>(c - 0x20);
  }
  if (c >= 0x450 && c <= 0x45F) return static_cast<std::uint16_t>(c - 0x50);
  return c;
}

// A UTF-16 code unit of a stored name; a name of odd length has no last unit.
std::uint16_t name_unit(ByteView name, std::size_t index) {
  return ByteReader(name).u16le(2 * index).value_or(0);
}

Error out_of_file(std::string_view name, std::uint32_t id) {
  if (name.empty()) return Error(fmt::format("扇区 {} 越界", id));
  return Error(fmt::format("{} 扇区 {} 越界", name, id));
}

}  // namespace

std::string DirEntry::name_text() const {
  std::size_t units = name.size() / 2;
  // A trailing zero unit ends the name and is dropped; a name without one keeps every unit.
  if (units > 0 && name_unit(name, units - 1) == 0) --units;
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = name_unit(name, i);
    // A high surrogate followed by a low one becomes one code point; for example D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An unpaired surrogate becomes U+FFFD.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      std::uint32_t low = name_unit(name, i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        utf8::append(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    utf8::append(out, (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c);
  }
  return out;
}

Bytes encode_name(std::string_view text) {
  Bytes out;
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    // Invalid UTF-8 comes out of utf8::next as U+FFFD and is encoded like any other unit.
    std::uint32_t cp = utf8::next(text, i);
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  // The terminating zero unit is part of the stored name, so encode_name("Root Entry") is 22 bytes
  // and matches a stored root name byte for byte.
  put(0);
  return out;
}

int compare_names(ByteView a, ByteView b) {
  // Shorter names sort first; only names of equal length are compared unit by unit after
  // upper-casing.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    std::uint16_t x = upper_unit(name_unit(a, i / 2));
    std::uint16_t y = upper_unit(name_unit(b, i / 2));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool same_name(ByteView a, ByteView b) {
  // Exact byte comparison, unlike compare_names, so names that differ only in case are distinct
  // here.
  return std::ranges::equal(a, b);
}

Result<Reader> Reader::open(const RandomAccess& source) {
  Reader r;
  r.source_ = &source;
  r.file_size_ = source.size();
  // The order matters: the FAT uses the header's sector size, the directory is read through FAT
  // chains, the tree is built from the directory entries, and the allocation check needs all of
  // them.
  TRY(r.read_header());
  TRY(r.read_fat());
  TRY(r.read_directory());
  TRY(r.build_tree());
  TRY(r.check_allocation());
  return r;
}

Status Reader::read_header() {
  Bytes raw(kHeaderSize);
  if (file_size_ < kHeaderSize) return fail("不是 OLE2/CFB 复合文件");
  TRY(source_->read_at(0, raw));
  const ByteReader h(raw);
  if (!std::equal(std::begin(kMagic), std::end(kMagic), raw.begin())) {
    return fail("不是 OLE2/CFB 复合文件");
  }
  TRY_ASSIGN(header_.minor_version, h.u16le(kHeaderMinorVersion));
  TRY_ASSIGN(header_.major_version, h.u16le(kHeaderMajorVersion));
  TRY_ASSIGN(header_.sector_shift, h.u16le(kHeaderSectorShift));
  TRY_ASSIGN(header_.mini_sector_shift, h.u16le(kHeaderMiniSectorShift));
  // Shifts outside 7..20 are refused before sector_size is derived from them; the version check
  // below narrows this to 9 or 12.
  if (header_.sector_shift < 7 || header_.sector_shift > 20 || header_.mini_sector_shift != 6) {
    return fail(fmt::format("非法的 CFB 扇区参数: shift={} mini={}", header_.sector_shift,
                            header_.mini_sector_shift));
  }
  // Standard readers refuse other versions, orders and cutoffs; a package they cannot open must
  // not be reported as signed.
  TRY_ASSIGN(const std::uint16_t byte_order, h.u16le(kHeaderByteOrder));
  if (byte_order != kByteOrderMark)
    return fail(fmt::format("CFB 字节序标记非法: {:#06x}", byte_order));
  if (header_.major_version != 3 && header_.major_version != 4) {
    return fail(fmt::format("CFB 主版本号非法: {}", header_.major_version));
  }
  // Version 3 uses 512-byte sectors (shift 9) and version 4 uses 4096-byte sectors (shift 12).
  if (header_.sector_shift != (header_.major_version == 3 ? 9 : 12)) {
    return fail(fmt::format("CFB 扇区大小与版本不符: 版本 {} shift={}", header_.major_version,
                            header_.sector_shift));
  }
  TRY_ASSIGN(header_.directory_sector_count, h.u32le(kHeaderDirectorySectorCount));
  if (header_.major_version == 3 && header_.directory_sector_count != 0) {
    return fail(
        fmt::format("CFB 版本 3 的目录扇区数必须为 0 (实际 {})", header_.directory_sector_count));
  }
  TRY_ASSIGN(header_.fat_sector_count, h.u32le(kHeaderFatSectorCount));
  TRY_ASSIGN(header_.first_directory_sector, h.u32le(kHeaderFirstDirectorySector));
  TRY_ASSIGN(header_.mini_stream_cutoff, h.u32le(kHeaderMiniStreamCutoff));
  if (header_.mini_stream_cutoff != kStandardCutoff) {
    return fail(fmt::format("CFB mini 流分界值非法: {}", header_.mini_stream_cutoff));
  }
  TRY_ASSIGN(header_.first_mini_fat_sector, h.u32le(kHeaderFirstMiniFatSector));
  TRY_ASSIGN(header_.mini_fat_sector_count, h.u32le(kHeaderMiniFatSectorCount));
  TRY_ASSIGN(header_.first_difat_sector, h.u32le(kHeaderFirstDifatSector));
  TRY_ASSIGN(header_.difat_sector_count, h.u32le(kHeaderDifatSectorCount));
  // The header itself holds the first kHeaderDifatEntries FAT sector ids.
  for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
    TRY_ASSIGN(header_.difat[i], h.u32le(kHeaderDifat + 4 * i));
  }
  return {};
}

namespace {

// Table sectors are read this many bytes at a time (at least one sector).
constexpr std::size_t kTableReadSize = 64 * 1024;

// Appends the little-endian ids of table bytes read from the file.
Status append_ids(ByteView raw, std::vector<std::uint32_t>& ids) {
  const ByteReader r(raw);
  // Trailing bytes too short for a whole id are ignored.
  for (std::size_t i = 0; i < raw.size() / 4; ++i) {
    TRY_ASSIGN(const std::uint32_t id, r.u32le(4 * i));
    ids.push_back(id);
  }
  return {};
}

Result<std::vector<std::uint32_t>> load_ids(ByteView raw) {
  std::vector<std::uint32_t> ids;
  ids.reserve(raw.size() / 4);
  TRY(append_ids(raw, ids));
  return ids;
}

}  // namespace

Status Reader::read_fat() {
  const std::uint32_t ss = sector_size();
  // Sectors that lie wholly inside the file; a table sector must be one of them, and once only.
  const std::uint64_t whole = file_size_ / ss;
  // In check_whole the bounds test runs before seen is indexed, so an id beyond the file is
  // reported as out of file and not looked up.
  std::vector<bool> seen(whole + 1);
  auto check_whole = [&](std::uint32_t id, std::string_view table) -> Status {
    if (sector_offset(id) + ss > file_size_) return fail(out_of_file("", id));
    if (seen[id]) return fail(fmt::format("{} 扇区 {} 重复", table, id));
    seen[id] = true;
    return {};
  };

  std::vector<std::uint32_t> difat(header_.difat.begin(), header_.difat.end());
  std::uint32_t next = header_.first_difat_sector;
  Bytes sector(ss);
  for (std::uint32_t i = 0; i < header_.difat_sector_count; ++i) {
    // Other readers take the count as given and fail on a chain that ends before it.
    if (is_marker(next)) {
      return fail(
          fmt::format("DIFAT 扇区数与扇区链不符: 头部 {}，实际 {}", header_.difat_sector_count, i));
    }
    TRY(check_whole(next, "DIFAT"));
    TRY(source_->read_at(sector_offset(next), sector));
    difat_sectors_.push_back(next);
    // The last id names the next DIFAT sector.
    TRY_ASSIGN(const auto ids, load_ids(sector));
    // Every id but the last is a FAT sector id. A 512-byte sector adds 127 ids, and its 128th
    // names the next DIFAT sector.
    difat.insert(difat.end(), ids.begin(), ids.end() - 1);
    next = ids.back();
  }

  // Only fat_sector_count ids are used; DIFAT slots past that count are not read as FAT sectors.
  std::size_t count = std::min<std::size_t>(header_.fat_sector_count, difat.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t id = difat[i];
    if (is_marker(id)) return fail(fmt::format("FAT 扇区号非法: {:#010x}", id));
    TRY(check_whole(id, "FAT"));
    fat_sectors_.push_back(id);
  }
  // Converted as it is read, a run of consecutive sectors at a time: a large package's FAT runs
  // to megabytes and is held once, as the table.
  const std::size_t run_limit = std::max<std::size_t>(1, kTableReadSize / ss);
  fat_.reserve(std::uint64_t{count} * (ss / 4));
  Bytes run;
  // Example: FAT sectors 5, 6, 7, 20 with 512-byte sectors (run limit 128) are read as one
  // 1536-byte run, then one 512-byte run.
  for (std::size_t i = 0; i < fat_sectors_.size();) {
    std::size_t j = i + 1;
    while (j < fat_sectors_.size() && j - i < run_limit &&
           fat_sectors_[j] == fat_sectors_[j - 1] + 1) {
      ++j;
    }
    run.resize(std::size_t{j - i} * ss);
    TRY(source_->read_at(sector_offset(fat_sectors_[i]), run));
    TRY(append_ids(run, fat_));
    i = j;
  }
  return {};
}

Status Reader::walk_chain(std::uint32_t start, std::optional<std::uint64_t> wanted,
                          std::string_view name,
                          const std::function<Status(std::uint32_t, std::uint64_t)>& visit,
                          CutTail cut_tail) const {
  const std::uint32_t ss = sector_size();
  // The walker is given the count of sectors the file can hold, with a partial last sector
  // counted.
  ChainWalker chain(fat_, start, (file_size_ + ss - 1) / ss);
  std::uint64_t taken = 0;
  std::uint64_t bytes = 0;
  // taken is capped at one past the FAT's length, which bounds how many steps a chain can take.
  while (taken < fat_.size() + 1 && !chain.at_end()) {
    const std::uint32_t id = chain.id();
    std::uint64_t off = sector_offset(id);
    // A sector that starts at or past the file's end is out of file. One that starts inside but
    // ends beyond it is handled below through `inside`.
    if (off >= file_size_) return fail(out_of_file(name, id));
    if (!chain.take()) return fail(fmt::format("{} 扇区链有环（扇区 {} 重复）", name, id));
    ++taken;
    // inside is the part of this sector that the file holds: a full sector, except one cut by the
    // file's end.
    const std::uint64_t inside = std::min<std::uint64_t>(ss, file_size_ - off);
    // A last sector cut short still holds the stream's place: what it lacks is missing, never
    // made up by the bytes of the sectors after it.
    if (wanted && inside < std::min<std::uint64_t>(ss, *wanted - bytes)) {
      // With CutTail::Allowed the short sector is still visited and the walk ends there; the
      // stream reads later find the part it lacks.
      if (cut_tail == CutTail::Allowed) return visit(id, inside);
      return fail(fmt::format("{} 数据不完整: 期望 {} 字节，扇区 {} 在文件末尾只剩 {} 字节", name,
                              *wanted, id, inside));
    }
    TRY(visit(id, inside));
    bytes += inside;
    // With a wanted size the walk stops once enough bytes are covered, so sectors after the
    // stream's end are not visited. Without a size it runs to the chain's end mark.
    if (wanted && bytes >= *wanted) break;
    if (!chain.advance()) return fail(fmt::format("{} 扇区 {} 超出 FAT", name, id));
  }
  // Example: wanted 5000 with 512-byte sectors needs 10 sectors; a chain of 9 covers only 4608
  // bytes and fails here.
  if (wanted && bytes < *wanted) {
    return fail(fmt::format("{} 数据不完整: 期望 {} 字节，实际 {}", name, *wanted, bytes));
  }
  return {};
}

Result<std::vector<std::uint32_t>> Reader::chain_sectors(std::uint32_t start,
                                                         std::optional<std::uint64_t> wanted,
                                                         std::string_view name,
                                                         CutTail cut_tail) const {
  std::vector<std::uint32_t> out;
  TRY(walk_chain(
      start, wanted, name,
      [&](std::uint32_t id, std::uint64_t) -> Status {
        out.push_back(id);
        return {};
      },
      cut_tail));
  return out;
}

Status Reader::read_chain_pieces(std::uint32_t start, std::uint64_t wanted, std::string_view name,
                                 const Sink& sink) const {
  Bytes buffer;
  std::uint64_t run_offset = 0;
  std::uint64_t run_length = 0;
  std::uint64_t left = wanted;
  // Reads one run of adjacent sector bytes and passes it to the sink; the buffer is reused between
  // runs.
  const auto hand_over = [&]() -> Status {
    if (run_length == 0) return {};
    buffer.resize(static_cast<std::size_t>(run_length));
    TRY(source_->read_at(run_offset, buffer));
    run_length = 0;
    return sink(buffer);
  };
  TRY(walk_chain(start, wanted, name, [&](std::uint32_t id, std::uint64_t inside) -> Status {
    const std::uint64_t off = sector_offset(id);
    // take trims the last sector to what the stream still needs, so padding after the stream's end
    // is not handed over.
    const std::uint64_t take = std::min(inside, left);
    // A new run begins when the sector is not adjacent in the file, or when the run would pass
    // kPieceSize. For example, sectors 3, 4 and 9 give one run for 3–4 and one for 9.
    if (run_length > 0 && (off != run_offset + run_length || run_length + take > kPieceSize)) {
      TRY(hand_over());
    }
    if (run_length == 0) run_offset = off;
    run_length += take;
    left -= take;
    return {};
  }));
  // The last run left open after the walk is handed over here.
  return hand_over();
}

Result<Bytes> Reader::read_sectors(const std::vector<std::uint32_t>& sectors,
                                   std::uint64_t limit) const {
  const std::uint32_t ss = sector_size();
  Bytes out;
  out.reserve(std::min<std::uint64_t>(limit, std::uint64_t{sectors.size()} * ss));
  // Adjacent sectors are read as one run, and reading stops once `limit` bytes are held; each run
  // is clipped at the file's end and at the limit.
  for (std::size_t i = 0; i < sectors.size() && out.size() < limit;) {
    std::size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
    std::uint64_t off = sector_offset(sectors[i]);
    // The sectors come from chain_sectors, which refuses any that start past the file. off is
    // therefore below file_size_, and a last run cut by the file's end is read short.
    std::uint64_t len = std::min<std::uint64_t>(std::uint64_t{j - i} * ss, file_size_ - off);
    len = std::min<std::uint64_t>(len, limit - out.size());
    std::size_t at = out.size();
    out.resize(at + len);
    TRY(source_->read_at(off, std::span<std::uint8_t>(out.data() + at, len)));
    i = j;
  }
  return out;
}

Result<Bytes> Reader::read_chain(std::uint32_t start, std::optional<std::uint32_t> wanted,
                                 std::string_view name) const {
  // Without a size the whole chain is read, padding included; with one, only `wanted` bytes are
  // read through the piece reader.
  if (!wanted) {
    TRY_ASSIGN(auto sectors, chain_sectors(start, std::nullopt, name));
    return read_sectors(sectors, UINT64_MAX);
  }
  Bytes out;
  TRY(read_chain_pieces(start, *wanted, name, [&](ByteView piece) -> Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  }));
  return out;
}

Status Reader::read_directory() {
  // The directory's size is not taken from the header, so its chain is walked to its end mark.
  TRY_ASSIGN(directory_sectors_, chain_sectors(header_.first_directory_sector, {}, "目录"));
  TRY_ASSIGN(Bytes dir, read_sectors(directory_sectors_, UINT64_MAX));
  if (dir.size() % kEntrySize != 0) return fail("目录长度不是 128 的倍数");
  const ByteReader all(dir);
  for (std::size_t at = 0; at < dir.size(); at += kEntrySize) {
    TRY_ASSIGN(const ByteReader e, all.sub(at, kEntrySize));
    DirEntry entry;
    TRY_ASSIGN(const std::uint16_t name_len, e.u16le(kEntryNameLength));
    // A name of up to 64 bytes fits the 64-byte name field.
    if (name_len > kEntryNameSize) return fail(fmt::format("目录项名字长度非法: {}", name_len));
    TRY_ASSIGN(const std::uint8_t type, e.u8(kEntryType));
    // An entry with no name, or of the empty type, keeps its default values but still takes its
    // index, so links by index stay aligned.
    if (name_len != 0 && type != kEmpty) {
      TRY_ASSIGN(const ByteView name, e.bytes(kEntryName, name_len));
      entry.name.assign(name.begin(), name.end());
      entry.type = type;
      TRY_ASSIGN(entry.color, e.u8(kEntryColor));
      TRY_ASSIGN(entry.left, e.u32le(kEntryLeft));
      TRY_ASSIGN(entry.right, e.u32le(kEntryRight));
      TRY_ASSIGN(entry.child, e.u32le(kEntryChild));
      TRY_ASSIGN(const ByteView clsid, e.bytes(kEntryClsid, entry.clsid.size()));
      std::copy(clsid.begin(), clsid.end(), entry.clsid.begin());
      TRY_ASSIGN(const ByteView state, e.bytes(kEntryStateBits, entry.state_bits.size()));
      std::copy(state.begin(), state.end(), entry.state_bits.begin());
      TRY_ASSIGN(const ByteView times, e.bytes(kEntryTimes, entry.times.size()));
      std::copy(times.begin(), times.end(), entry.times.begin());
      TRY_ASSIGN(entry.start, e.u32le(kEntryStart));
      TRY_ASSIGN(entry.size, e.u32le(kEntryStreamSize));
      TRY_ASSIGN(entry.size_high, e.u32le(kEntryStreamSizeHigh));
    }
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty()) return fail("目录为空");
  if (entries_[0].type != kRoot) {
    return fail(fmt::format("root 目录项类型不是 5 (实际 {})", entries_[0].type));
  }

  if (header_.mini_fat_sector_count != 0) {
    // The miniFAT is read only when the header counts sectors for it, and its chain's length must
    // match that count.
    TRY_ASSIGN(mini_fat_sectors_, chain_sectors(header_.first_mini_fat_sector, {}, "miniFAT"));
    if (mini_fat_sectors_.size() != header_.mini_fat_sector_count) {
      return fail(fmt::format("miniFAT 扇区数与扇区链不符: 头部 {}，实际 {}",
                              header_.mini_fat_sector_count, mini_fat_sectors_.size()));
    }
    TRY_ASSIGN(Bytes raw, read_sectors(mini_fat_sectors_, UINT64_MAX));
    TRY_ASSIGN(mini_fat_, load_ids(raw));
  }
  const DirEntry& root = entries_[0];
  // The root's size covers the padding after the last small stream too; a file cut inside that
  // loses nothing a stream holds, and each small stream's read finds what it lacks.
  TRY_ASSIGN(mini_stream_sectors_,
             chain_sectors(root.start, root.size, "mini stream", CutTail::Allowed));
  // The mini stream is cached whole, clipped to the root's size, so small streams are later served
  // as views into it.
  TRY_ASSIGN(mini_stream_, read_sectors(mini_stream_sectors_, root.size));
  return {};
}

// Every entry the links reach, whatever its type: an entry that other readers would skip, or
// read through links and sizes we would not follow, makes the digest cover other bytes than
// theirs.
Status Reader::check_member(std::uint32_t index) const {
  const DirEntry& e = entries_[index];
  const auto n = static_cast<std::uint32_t>(entries_.size());
  for (std::uint32_t link : {e.left, e.right, e.child}) {
    // A link must be kNoEntry or a valid index before the tree walk follows it.
    if (link != kNoEntry && link >= n) {
      return fail(fmt::format("目录项 {} 链接到不存在的目录项 {}", index, link));
    }
  }
  if (index == 0) {
    if (e.left != kNoEntry || e.right != kNoEntry) return fail("root 目录项不能有兄弟链接");
    // The root name must match exactly, byte for byte, including the terminating zero.
    if (e.name != encode_name("Root Entry")) return fail("root 目录项的名字不是 Root Entry");
    return {};
  }
  if (e.type == kEmpty) {
    return fail(fmt::format("目录项 {} 是空目录项（类型或名字长度为 0），却挂在目录树里", index));
  }
  if (e.type != kStorage && e.type != kStream) {
    return fail(fmt::format("目录项 {} 类型非法: {}", index, e.type));
  }
  const std::size_t units = e.name.size() / 2;
  // An odd length is refused first, so units - 1 is taken only for a name of at least one whole
  // unit.
  if (e.name.size() % 2 != 0 || name_unit(e.name, units - 1) != 0) {
    return fail(fmt::format("目录项 {} 的名字不以 UTF-16 的 0 结尾", index));
  }
  // Other readers end a name at its first zero, and split paths at these characters.
  for (std::size_t i = 0; i + 1 < units; ++i) {
    const std::uint16_t unit = name_unit(e.name, i);
    if (unit == 0 || unit == '/' || unit == '\\' || unit == ':' || unit == '!') {
      return fail(fmt::format("目录项 {} 的名字含有非法字符 {:#06x}", index, unit));
    }
  }
  const std::string name = e.name_text();
  if (e.type == kStorage) {
    // Version 3 ignores the high size word, so the word counts only for version 4.
    if (e.size != 0 || (header_.major_version == 4 && e.size_high != 0)) {
      return fail(fmt::format("存储 {} 的大小不是 0", name));
    }
    return {};
  }
  if (e.child != kNoEntry) return fail(fmt::format("流 {} 带有子目录项链接", name));
  const std::uint32_t high = header_.major_version == 3 ? 0 : e.size_high;
  // A size that equals a marker value is refused, along with any size past 32 bits.
  if (is_marker(e.size) || high != 0) {
    return fail(fmt::format("流 {} 大小非法: {:#x}", name, (std::uint64_t{high} << 32) | e.size));
  }
  // An empty stream names no sector; writers put the end mark there, or 0.
  const bool start_ok = e.size != 0 ? !is_marker(e.start) : e.start == kEndOfChain || e.start == 0;
  if (!start_ok) return fail(fmt::format("流 {} 起始扇区非法: {:#010x}", name, e.start));
  return {};
}

Status Reader::build_tree() {
  const auto n = static_cast<std::uint32_t>(entries_.size());
  children_.assign(n, {});
  std::vector<bool> seen(n);
  // The root is marked seen, so a link back to it counts as a cycle.
  seen[0] = true;
  TRY(check_member(0));
  auto linked = [](std::uint32_t id) { return id != kNoEntry; };
  // Iterative walks: a degenerate sibling tree may be as deep as the directory is long.
  std::vector<std::uint32_t> storages{0};
  std::vector<std::uint32_t> path;
  while (!storages.empty()) {
    std::uint32_t storage = storages.back();
    storages.pop_back();
    std::uint32_t cur = entries_[storage].child;
    // An in-order walk of each storage's sibling tree: go left while pushing onto path, take the
    // entry, then go right. children_ thus lists members in tree order.
    while (linked(cur) || !path.empty()) {
      while (linked(cur)) {
        // Each entry may be reached only once across all storages; a second reach, through a cycle
        // or through two parents, fails.
        if (seen[cur]) return fail(fmt::format("目录树有环: 目录项 {} 被引用多次", cur));
        seen[cur] = true;
        TRY(check_member(cur));
        path.push_back(cur);
        cur = entries_[cur].left;
      }
      cur = path.back();
      path.pop_back();
      children_[storage].push_back(cur);
      // A storage child is queued, so its own members are walked after this tree is done.
      if (entries_[cur].type == kStorage) storages.push_back(cur);
      cur = entries_[cur].right;
    }
  }
  return check_unique_names();
}

// Two members of one storage with the same name are one entry to a reader by name, but which
// one depends on the reader, and the digest's sort leaves their order to its tie-break.
Status Reader::check_unique_names() const {
  for (std::uint32_t storage = 0; storage < children_.size(); ++storage) {
    std::vector<std::uint32_t> members = children_[storage];
    const auto by_name = [&](std::uint32_t a, std::uint32_t b) {
      // Sorted by raw bytes, so that equal names end up next to each other for adjacent_find.
      return entries_[a].name < entries_[b].name;
    };
    std::sort(members.begin(), members.end(), by_name);
    const auto twin =
        std::adjacent_find(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) {
          return same_name(entries_[a].name, entries_[b].name);
        });
    if (twin != members.end()) {
      return fail(fmt::format("存储 {} 里有两个同名的目录项 {}（目录项 {} 与 {}）",
                              entries_[storage].name_text(), entries_[*twin].name_text(), *twin,
                              *(twin + 1)));
    }
  }
  return {};
}

namespace {

// Who holds each id of one allocation table: nobody, or the chain (or table) of that number.
class Owners {
 public:
  // owner_ starts as kNone for every id in the table.
  Owners(const std::vector<std::uint32_t>& table, std::string_view kind)
      : table_(table), kind_(kind), owner_(table.size(), kNone) {}

  void hold(std::uint32_t id, std::uint32_t owner) {
    // Ids past the table are skipped, so a table sector the FAT does not cover marks nothing.
    if (id < owner_.size()) owner_[id] = owner;
  }
  // Walks the chain from `start` to its end mark, taking each id for `owner`. `inside` tells
  // whether an id lies in what the file (or mini stream) holds; `name` names an owner. Returns
  // how many ids the chain holds.
  Result<std::uint64_t> claim(std::uint32_t start, std::uint32_t owner,
                              const std::function<bool(std::uint32_t)>& inside,
                              const std::function<std::string(std::uint32_t)>& name) {
    std::uint64_t count = 0;
    // Follows table_ from start until a marker value. The walk is bounded, because an id reached
    // again under the same owner fails as a cycle.
    for (std::uint32_t id = start; !is_marker(id); id = table_[id], ++count) {
      if (id >= table_.size()) {
        return fail(fmt::format("{} 扇区 {} 超出 {}", name(owner), id, kind_));
      }
      if (!inside(id)) return fail(fmt::format("{} 扇区 {} 越界", name(owner), id));
      if (owner_[id] == owner) {
        return fail(fmt::format("{} 扇区链有环（扇区 {} 重复）", name(owner), id));
      }
      // An id already owned by another chain, or by the tables, would be shared and is refused.
      if (owner_[id] != kNone) {
        return fail(fmt::format("{} 与 {} 共用扇区 {}", name(owner), name(owner_[id]), id));
      }
      owner_[id] = owner;
      // The chain's links must read as in use: a free mark, or any marker other than the end mark,
      // fails.
      if (table_[id] == kFreeSector) {
        return fail(fmt::format("{} 扇区 {} 在 {} 里标为空闲", name(owner), id, kind_));
      }
      if (is_marker(table_[id]) && table_[id] != kEndOfChain) {
        return fail(
            fmt::format("{} 扇区 {} 在 {} 里标为 {:#010x}", name(owner), id, kind_, table_[id]));
      }
    }
    return count;
  }

 private:
  // kNone lies outside the entry indices and differs from the three named owners below.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  const std::vector<std::uint32_t>& table_;
  std::string_view kind_;
  std::vector<std::uint32_t> owner_;
};

// Owners besides the directory entries, numbered past any entry index.
constexpr std::uint32_t kTablesOwner = 0xFFFFFFF0;
constexpr std::uint32_t kDirectoryOwner = 0xFFFFFFF1;
constexpr std::uint32_t kMiniFatOwner = 0xFFFFFFF2;

}  // namespace

// Whole chains, as the editor frees them: a chain whose end only its size hides would have its
// tail freed, or taken, while another chain still uses it.
Status Reader::check_allocation() const {
  // Owner 0, the root entry, owns the mini stream's chain in the FAT.
  const auto name = [&](std::uint32_t owner) -> std::string {
    switch (owner) {
      case kTablesOwner:
        return "分配表";
      case kDirectoryOwner:
        return "目录";
      case kMiniFatOwner:
        return "miniFAT";
      case 0:
        return "mini stream";
      default:
        return fmt::format("流 {}", entries_[owner].name_text());
    }
  };
  Owners sectors(fat_, "FAT");
  // Table sectors are held before any chain is claimed, so a chain that runs into one fails as
  // sharing it.
  for (std::uint32_t id : fat_sectors_) sectors.hold(id, kTablesOwner);
  for (std::uint32_t id : difat_sectors_) sectors.hold(id, kTablesOwner);
  const auto in_file = [&](std::uint32_t id) { return sector_offset(id) < file_size_; };
  TRY(sectors.claim(header_.first_directory_sector, kDirectoryOwner, in_file, name));
  if (header_.mini_fat_sector_count != 0) {
    TRY(sectors.claim(header_.first_mini_fat_sector, kMiniFatOwner, in_file, name));
  }
  // The root's chain is claimed even when it is empty; claim stops at once when the start is a
  // marker.
  TRY(sectors.claim(entries_[0].start, 0, in_file, name));

  Owners mini(mini_fat_, "miniFAT");
  const std::uint64_t mini_size = entries_[0].size;
  // A mini sector counts as inside when it starts below the root's size. With size 640 and 64-byte
  // mini sectors, ids 0–9 qualify.
  const auto in_mini = [&](std::uint32_t id) {
    return std::uint64_t{id} * kMiniSectorSize < mini_size;
  };
  for (const auto& members : children_) {
    for (std::uint32_t index : members) {
      const DirEntry& e = entries_[index];
      if (e.type != kStream || e.size == 0) continue;
      // Streams below the cutoff (4096) live in the mini stream and are claimed in the miniFAT;
      // larger ones are claimed in the FAT.
      const bool small = e.size < header_.mini_stream_cutoff;
      TRY_ASSIGN(const std::uint64_t count, small ? mini.claim(e.start, index, in_mini, name)
                                                  : sectors.claim(e.start, index, in_file, name));
      // A chain that ends before the size would be hashed short, while others read past it.
      const std::uint64_t held = count * (small ? kMiniSectorSize : sector_size());
      // Example: a 100-byte small stream needs two 64-byte mini sectors; a chain of one holds 64
      // bytes and fails.
      if (held < e.size) {
        return fail(fmt::format("{} 数据不完整: 期望 {} 字节，实际 {}", name(index), e.size, held));
      }
    }
  }
  return {};
}

const std::vector<std::uint32_t>& Reader::children(std::uint32_t storage) const {
  // A storage index out of range gives an empty list instead of failing.
  static const std::vector<std::uint32_t> none;
  return storage < children_.size() ? children_[storage] : none;
}

Status Reader::read_mini(std::uint32_t start, std::uint32_t size, const Sink& sink) const {
  // The walker is given one more than the number of mini sectors the cached stream holds.
  ChainWalker chain(mini_fat_, start, mini_stream_.size() / kMiniSectorSize + 1);
  std::size_t taken = 0;
  std::size_t done = 0;
  // Consecutive mini sectors are handed over as one view into the mini stream.
  std::uint64_t run_offset = 0;
  std::size_t run_length = 0;
  const auto hand_over = [&]() -> Status {
    if (run_length == 0) return {};
    const ByteView piece(mini_stream_.data() + run_offset, run_length);
    run_length = 0;
    return sink(piece);
  };
  while (done < size && taken < mini_fat_.size() + 1 && !chain.at_end()) {
    const std::uint32_t id = chain.id();
    std::uint64_t off = std::uint64_t{id} * kMiniSectorSize;
    // take trims the last mini sector to the bytes left; a 100-byte stream takes 64, then 36.
    std::size_t take = std::min<std::size_t>(kMiniSectorSize, size - done);
    // Past the cached bytes: if the root's size reaches that far, the file was cut short;
    // otherwise the id itself lies outside the mini stream.
    if (off + take > mini_stream_.size()) {
      if (off + take <= entries_[0].size) {
        return fail(fmt::format("mini stream 数据不完整: 期望 {} 字节，文件末尾只剩 {} 字节",
                                entries_[0].size, mini_stream_.size()));
      }
      return fail(fmt::format("mini 扇区 {} 越界", id));
    }
    if (!chain.take()) return fail(fmt::format("mini 扇区链有环（扇区 {} 重复）", id));
    if (run_length > 0 && off != run_offset + run_length) TRY(hand_over());
    if (run_length == 0) run_offset = off;
    run_length += take;
    done += take;
    ++taken;
    if (done >= size) break;
    if (!chain.advance()) return fail("mini 扇区超出 miniFAT");
  }
  if (done < size)
    return fail(fmt::format("mini 流 数据不完整: 期望 {} 字节，实际 {}", size, done));
  return hand_over();
}

Status Reader::read_stream_pieces(std::uint32_t index, const Sink& sink) const {
  if (index >= entries_.size() || entries_[index].type != kStream) {
    return fail(fmt::format("目录项 {} 不是流", index));
  }
  const DirEntry& e = entries_[index];
  if (e.size == 0) return {};
  // The cutoff decides where the stream lives, by the same test check_allocation used to claim its
  // chain.
  if (e.size < header_.mini_stream_cutoff) return read_mini(e.start, e.size, sink);
  return read_chain_pieces(e.start, e.size, fmt::format("流 {}", e.name_text()), sink);
}

Result<Bytes> Reader::read_stream(std::uint32_t index) const {
  Bytes out;
  TRY(read_stream_pieces(index, [&](ByteView piece) -> Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  }));
  return out;
}

std::optional<std::uint32_t> Reader::find_child(std::uint32_t storage, ByteView name) const {
  for (std::uint32_t c : children(storage)) {
    // Names match exactly by bytes, so each part of a path must match the stored name's case.
    if (same_name(entries_[c].name, name)) return c;
  }
  return std::nullopt;
}

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    // Empty parts from leading, doubled or trailing slashes are skipped: "/a//b/" gives "a" and
    // "b".
    if (slash != 0) names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

std::optional<std::uint32_t> Reader::find(std::string_view path) const {
  // The walk starts at the root, index 0, so an empty path, or one of slashes only, names the
  // root.
  std::uint32_t cur = 0;
  for (std::string_view name : path_names(path)) {
    // Each name is encoded with its terminating zero, so it compares equal to stored names.
    auto next = find_child(cur, encode_name(name));
    if (!next) return std::nullopt;
    cur = *next;
  }
  return cur;
}

}  // namespace tarvok::cfb
