/*
 * Reads the section table, the import table and the resource tree of a PE image through
 * `PeSource`. The source is either a file behind `PeReader`'s cached window or an image in memory
 * behind `PeImage`. `parse_pe_sections` gathers the directory RVAs and section geometry, and
 * `read_pe_imports` and `walk_resource_tree` turn RVAs into file offsets through `rva_to_offset`
 * over that result. A view from a source lasts only until its next read, so each view is decoded
 * or copied before the next read. Each walk caps its loops by a fixed count or a count derived
 * from the file length.
 */
#include "formats/pe_image.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/utf8.hpp"
#include "formats/pe.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

// `kWindow` is both `PeReader`'s window size and the threshold above which a read bypasses the
// window; the two `kMax` values bound the descriptor and per-DLL thunk loops.
constexpr std::uint64_t kWindow = 65536;
constexpr std::uint64_t kMaxDescriptors = 65536;
constexpr std::uint64_t kMaxThunksPerDll = 1000000;

// An import descriptor and the fields read from it.
constexpr std::uint64_t kImportDescriptorSize = 20;
constexpr std::uint64_t kImportOriginalFirstThunk = 0;
constexpr std::uint64_t kImportName = 12;
constexpr std::uint64_t kImportFirstThunk = 16;
// A resource directory: its header with the two entry counts, then 8-byte entries; a data entry
// holds the data's RVA and size.
constexpr std::uint64_t kResourceDirectorySize = 16;
constexpr std::uint64_t kResourceNamedCount = 12;
constexpr std::uint64_t kResourceIdCount = 14;
constexpr std::uint64_t kResourceEntrySize = 8;
constexpr std::uint64_t kResourceDataEntrySize = 8;

// Headers further in than this are not read; the signing checks refuse such images too.
constexpr std::uint64_t kMaxHeaderOffset = 16 * 1024 * 1024;

std::uint64_t widen(std::uint32_t v) {
  return v;
}

// Written as a subtraction so that offset + n cannot wrap; e.g. offset == length passes only for n
// == 0.
bool range_ok(std::uint64_t offset, std::uint64_t n, std::uint64_t length) {
  return offset <= length && n <= length - offset;
}

tl::unexpected<Error> out_of_range(std::uint64_t offset) {
  return fail(fmt::format("读取越界: {:#x}", offset));
}

}  // namespace

PeReader::PeReader(const LockedFile& file)
    : PeReader(file.length(), [&file](std::uint64_t offset, std::span<std::uint8_t> buffer) {
        return read_at(file, offset, buffer);
      }) {}

PeReader::PeReader(std::uint64_t length, PositionalRead read_at)
    : read_at_(std::move(read_at)), length_(length) {}

// Reads above `kWindow` refill `large_` and leave the window alone; smaller reads come from
// `window_`, which is reloaded from a kWindow-aligned base when the range is not inside it. Either
// refill invalidates views handed out earlier.
Result<ByteView> PeReader::read(std::uint64_t offset, std::uint64_t n) {
  if (!range_ok(offset, n, length_)) return out_of_range(offset);
  if (n == 0) return ByteView{};
  if (n > kWindow) {
    large_.assign(static_cast<std::size_t>(n), 0);
    TRY(read_at_(offset, large_));
    return ByteView(large_);
  }
  // The initial window is empty at offset 0 and n is nonzero here, so the first read always loads.
  if (offset < window_offset_ || offset + n > window_offset_ + window_.size()) {
    const std::uint64_t base = offset - offset % kWindow;
    // The window reaches at least to the end of the request; e.g. offset 0x1FFF0 with n 0x20 gives
    // base 0x10000 and 0x10010 bytes, more than one window, clipped to the file length.
    const std::uint64_t end = std::min(base + std::max(offset + n - base, kWindow), length_);
    Bytes fresh(static_cast<std::size_t>(end - base));
    TRY(read_at_(base, fresh));
    window_ = std::move(fresh);
    window_offset_ = base;
  }
  return ByteView(window_).subspan(static_cast<std::size_t>(offset - window_offset_),
                                   static_cast<std::size_t>(n));
}

Result<ByteView> PeImage::read(std::uint64_t offset, std::uint64_t n) {
  // Views from `PeImage` stay valid as long as the caller's image memory, independent of later
  // reads.
  if (!range_ok(offset, n, image_.size())) return out_of_range(offset);
  return image_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
}

Result<std::uint16_t> read_pe_u16(PeSource& source, std::uint64_t offset) {
  TRY_ASSIGN(const ByteView b, source.read(offset, 2));
  return ByteReader(b).u16le(0);
}

Result<std::uint32_t> read_pe_u32(PeSource& source, std::uint64_t offset) {
  TRY_ASSIGN(const ByteView b, source.read(offset, 4));
  return ByteReader(b).u32le(0);
}

// Collects bytes up to the first NUL in chunks of at most 256 bytes, so a long string costs
// several reads. The length check runs before each chunk. The result must be valid UTF-8.
Result<std::string> read_pe_cstring(PeSource& source, std::uint64_t offset,
                                    std::uint64_t max_bytes) {
  Bytes text;
  std::uint64_t pos = offset;
  for (;;) {
    if (text.size() > max_bytes) {
      return fail(fmt::format("字符串超过 {} 字节: {:#x}", max_bytes, offset));
    }
    // Reaching the end of the source without a NUL is an error rather than an implicit terminator.
    if (pos >= source.length()) return fail(fmt::format("字符串缺少 NUL: {:#x}", offset));
    TRY_ASSIGN(const ByteView chunk,
               source.read(pos, std::min<std::uint64_t>(256, source.length() - pos)));
    auto nul = std::find(chunk.begin(), chunk.end(), std::uint8_t{0});
    text.insert(text.end(), chunk.begin(), nul);
    if (nul != chunk.end()) break;
    pos += chunk.size();
  }
  if (auto bad = utf8::first_invalid(text)) {
    return fail(fmt::format("字符串不是 UTF-8: invalid utf-8 sequence from index {}", *bad));
  }
  return std::string(text.begin(), text.end());
}

std::string section_display_name(ByteView field) {
  auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
  ByteView name = field.first(static_cast<std::size_t>(nul - field.begin()));
  if (name.empty()) return "<无名>";
  return utf8::decode_lossy(name);
}

namespace {

// The leading bytes up to the end of the section table (and at least past the optional header's
// alignment fields), copied: they outlive the source's later reads.
Result<Bytes> pe_header_bytes(PeSource& src) {
  // First reads the DOS header, or the whole file if it is shorter. If `e_lfanew` is readable and
  // within `kMaxHeaderOffset`, it reads from 0 up to the optional header to learn the section
  // count and optional header size. It then asks for everything through the end of the section
  // table. The `max` with the FileAlignment field keeps the alignment fields in range even when
  // the declared optional header is smaller. Unreadable fields leave `want` at what was already
  // read, and `PeHeaders::parse` judges the result.
  const std::uint64_t length = src.length();
  TRY_ASSIGN(const ByteView dos, src.read(0, std::min(length, pe::kDosHeaderSize)));
  std::uint64_t want = dos.size();
  if (auto e = ByteReader(dos).u32le(pe::kDosLfanew); e && *e <= kMaxHeaderOffset) {
    const std::uint64_t opt = std::uint64_t{*e} + pe::kOptionalHeader;
    TRY_ASSIGN(const ByteView coff, src.read(0, std::min(length, opt)));
    const ByteReader c(coff);
    auto count = c.u16le(*e + pe::kCoffSectionCount);
    auto size = c.u16le(*e + pe::kCoffOptionalHeaderSize);
    want = coff.size();
    if (count && size) {
      want = std::min(length, std::max(opt + *size + pe::kSectionHeaderSize * *count,
                                       opt + pe::kOptFileAlignment + 4));
    }
  }
  // Copied because the next read from a `PeReader` may replace the window this view points into.
  TRY_ASSIGN(const ByteView head, src.read(0, want));
  return Bytes(head.begin(), head.end());
}

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

}  // namespace

Result<PeSections> parse_pe_sections(PeSource& src) {
  TRY_ASSIGN(const Bytes head, pe_header_bytes(src));
  TRY_ASSIGN(const PeHeaders h, PeHeaders::parse(head, src.length()));
  const ByteReader& r = h.bytes();
  PeSections out;
  out.length = src.length();
  out.is_pe32_plus = h.pe32_plus();
  TRY_ASSIGN(std::uint32_t alignment, r.u32le(h.optional_field(pe::kOptSectionAlignment)));
  // A SectionAlignment below 4096 is replaced by FileAlignment for rounding section addresses;
  // e.g. alignment 0x1000 and VA 0x1234 give `aligned_va` 0x1000.
  if (alignment < 4096) {
    TRY_ASSIGN(alignment, r.u32le(h.optional_field(pe::kOptFileAlignment)));
  }
  const auto directory = [&](std::uint32_t index) -> Result<std::uint32_t> {
    const std::uint64_t entry = h.directory_entry(index);
    // A directory entry past the declared optional header counts as absent (RVA 0), not as an
    // error.
    if (!h.in_optional_header(entry, pe::kDataDirectorySize)) return 0u;
    return r.u32le(entry);
  };
  TRY_ASSIGN(out.import_rva, directory(pe::kImportDirectory));
  TRY_ASSIGN(out.resource_rva, directory(pe::kResourceDirectory));
  for (std::uint64_t i = 0; i < h.section_count(); ++i) {
    const std::uint64_t at = h.section_header(i);
    TRY_CONTEXT(const ByteView header, r.bytes(at, pe::kSectionHeaderSize),
                fmt::format("节表越界: {:#x}", at));
    // An all-zero header ends the table, and the entries after it are not read.
    if (all_zero(header)) break;
    const ByteReader fields(header);
    PeSection s;
    TRY_ASSIGN(s.virtual_size, fields.u32le(pe::kSectionVirtualSize));
    TRY_ASSIGN(s.virtual_address, fields.u32le(pe::kSectionVirtualAddress));
    TRY_ASSIGN(s.raw_size, fields.u32le(pe::kSectionRawSize));
    TRY_ASSIGN(const std::uint32_t raw_pointer, fields.u32le(pe::kSectionRawPointer));
    // Rounds down to 512; e.g. a PointerToRawData of 0x401 maps to 0x400.
    s.raw_offset = raw_pointer & ~std::uint32_t{511};
    // With alignment 0 the raw VA is used, avoiding a modulo by zero.
    s.aligned_va =
        alignment == 0 ? s.virtual_address : s.virtual_address - s.virtual_address % alignment;
    out.sections.push_back(s);
  }
  // Links each section to its successor's VA so that `rva_to_offset` can clip overlaps; the last
  // section keeps `has_next` 0.
  for (std::size_t i = 0; i + 1 < out.sections.size(); ++i) {
    out.sections[i].has_next = 1;
    out.sections[i].next_va = out.sections[i + 1].virtual_address;
  }
  return out;
}

// The first section whose range holds the RVA wins. The size is `virtual_size` alone when the raw
// data runs past the file end, and otherwise the larger of the two sizes. It is then clipped at
// the next section's VA when that lies above. E.g. `aligned_va` 0x1000, size 0x3000 and `next_va`
// 0x2000 give size 0x1000, so RVA 0x2800 is left to the next section.
Result<std::uint64_t> rva_to_offset(const PeSections& ps, std::uint32_t rva) {
  for (const PeSection& s : ps.sections) {
    const std::uint64_t avail = ps.length > s.raw_offset ? ps.length - s.raw_offset : 0;
    std::uint64_t size = avail < s.raw_size ? s.virtual_size : std::max(s.virtual_size, s.raw_size);
    if (s.has_next != 0 && s.next_va > s.virtual_address) {
      const std::uint64_t end =
          std::min<std::uint64_t>(std::uint64_t{s.aligned_va} + size, 0xFFFFFFFF);
      if (end > s.next_va) size = s.next_va > s.aligned_va ? s.next_va - s.aligned_va : 0;
    }
    if (s.aligned_va <= rva && rva < std::uint64_t{s.aligned_va} + size) {
      return std::uint64_t{s.raw_offset} + (rva - s.aligned_va);
    }
  }
  // An RVA in no section but inside the file is taken as a file offset unchanged.
  if (rva < ps.length) return std::uint64_t{rva};
  return fail(fmt::format("RVA {:#x} 不在任何节内", rva));
}

// Walks descriptors until an all-zero one or `kMaxDescriptors`. Each descriptor's thunks come from
// OriginalFirstThunk, or from FirstThunk when that is 0, and run until a zero entry. A thunk with
// the top bit set is an ordinal in its low 16 bits. Otherwise its low 32 bits are the RVA of a
// hint/name entry whose name follows the 2-byte hint. Any read or mapping failure fails the whole
// call.
Result<std::vector<ImportedDll>> read_pe_imports(PeSource& src) {
  TRY_ASSIGN(const PeSections ps, parse_pe_sections(src));
  std::vector<ImportedDll> out;
  if (ps.import_rva == 0) return out;
  TRY_ASSIGN(const std::uint64_t dir, rva_to_offset(ps, ps.import_rva));
  const std::uint64_t thunk_size = ps.is_pe32_plus ? 8 : 4;
  // Descriptors may share thunk tables; a file cannot hold more distinct thunks than this.
  const std::uint64_t max_total_items = src.length() / thunk_size;
  std::uint64_t total_items = 0;
  // Thunks of a crafted file may all point at one long name: each is read once.
  std::map<std::uint64_t, std::string> names_read;
  std::uint64_t total_text = 0;
  // Caches each name by offset, but every use still adds to `total_text`, so a name shared by many
  // thunks counts against `kMaxImportTextBytes` each time.
  const auto name_at = [&](std::uint64_t offset) -> Result<std::string> {
    auto known = names_read.find(offset);
    if (known == names_read.end()) {
      TRY_ASSIGN(std::string name, read_pe_cstring(src, offset));
      known = names_read.emplace(offset, std::move(name)).first;
    }
    total_text += known->second.size();
    if (total_text > kMaxImportTextBytes) {
      return fail(fmt::format("导入名称总长超过 {} 字节", kMaxImportTextBytes));
    }
    return known->second;
  };
  for (std::uint64_t i = 0; i < kMaxDescriptors; ++i) {
    const std::uint64_t d = dir + kImportDescriptorSize * i;
    TRY_CONTEXT(const ByteView desc, src.read(d, kImportDescriptorSize),
                fmt::format("导入描述符越界: {:#x}", d));
    if (all_zero(desc)) break;
    const ByteReader fields(desc);
    TRY_ASSIGN(const std::uint32_t original_first_thunk, fields.u32le(kImportOriginalFirstThunk));
    TRY_ASSIGN(const std::uint32_t name_rva, fields.u32le(kImportName));
    TRY_ASSIGN(const std::uint32_t first_thunk, fields.u32le(kImportFirstThunk));
    TRY_ASSIGN(const std::uint64_t name_offset, rva_to_offset(ps, name_rva));
    TRY_ASSIGN(std::string name, name_at(name_offset));
    const std::uint32_t thunk_rva = original_first_thunk != 0 ? original_first_thunk : first_thunk;
    // A descriptor without a thunk table is skipped after its name has already been read and
    // counted.
    if (thunk_rva == 0) continue;
    TRY_ASSIGN(const std::uint64_t thunks, rva_to_offset(ps, thunk_rva));
    ImportedDll dll{std::move(name), {}};
    for (std::uint64_t k = 0;; ++k) {
      // Checked before each read, so a table lacking its zero terminator fails instead of running
      // on.
      if (k >= kMaxThunksPerDll || total_items >= max_total_items) {
        return fail("导入项过多（thunk 表可能未以 0 结尾）");
      }
      TRY_ASSIGN(const ByteView raw, src.read(thunks + k * thunk_size, thunk_size));
      const ByteReader fields(raw);
      TRY_ASSIGN(const std::uint64_t thunk,
                 thunk_size == 8 ? fields.u64le(0) : fields.u32le(0).map(widen));
      if (thunk == 0) break;
      ++total_items;
      const std::uint64_t ordinal_flag = thunk_size == 8 ? (1ull << 63) : (1ull << 31);
      if ((thunk & ordinal_flag) != 0) {
        dll.imports.emplace_back(static_cast<std::uint16_t>(thunk & 0xFFFF));
        continue;
      }
      TRY_ASSIGN(const std::uint64_t hint,
                 rva_to_offset(ps, static_cast<std::uint32_t>(thunk & 0xFFFFFFFF)));
      TRY_ASSIGN(std::string import_name, name_at(hint + 2));
      dll.imports.emplace_back(std::move(import_name));
    }
    // DLLs that list no imports are left out of the result.
    if (!dll.imports.empty()) out.push_back(std::move(dll));
  }
  return out;
}

// Reads the 16-byte header, then every entry in one read of (named + id) × 8 bytes. A name with
// its high bit clear is an ID. A data field with its high bit set marks a subdirectory. The low 31
// bits are an offset from the root, so adding `root` gives a file offset.
Result<std::vector<ResourceDirEntry>> read_resource_directory(PeSource& src, std::uint64_t offset,
                                                              std::uint64_t root) {
  TRY_ASSIGN(const ByteView header, src.read(offset, kResourceDirectorySize));
  TRY_ASSIGN(const std::uint16_t named, ByteReader(header).u16le(kResourceNamedCount));
  TRY_ASSIGN(const std::uint16_t ids, ByteReader(header).u16le(kResourceIdCount));
  // Summed in 64 bits; at most 131070 entries, so a large directory may exceed `kWindow` and go
  // through `PeReader`'s large buffer.
  const std::uint64_t count = std::uint64_t{named} + ids;
  std::vector<ResourceDirEntry> out;
  if (count == 0) return out;
  TRY_ASSIGN(const ByteView entries,
             src.read(offset + kResourceDirectorySize, count * kResourceEntrySize));
  const ByteReader r(entries);
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(const std::uint32_t name, r.u32le(kResourceEntrySize * i));
    TRY_ASSIGN(const std::uint32_t data, r.u32le(kResourceEntrySize * i + 4));
    out.push_back(
        {(name & 0x80000000u) == 0, name, root + (data & 0x7FFFFFFFu), (data & 0x80000000u) != 0});
  }
  return out;
}

// Walks three levels: type, name, language. It descends only into the type entry that is an ID
// equal to `type` and is a directory, then into name entries that are directories. It takes
// language entries that are data entries. Other entries are skipped. Each directory read adds its
// entry count to `visits`.
Result<std::vector<ResourceEntry>> walk_resource_tree(PeSource& src, const PeSections& ps,
                                                      std::uint32_t type) {
  std::vector<ResourceEntry> out;
  if (ps.resource_rva == 0) return out;
  TRY_ASSIGN(const std::uint64_t root, rva_to_offset(ps, ps.resource_rva));
  // Directories may point at each other many times over; every entry visited is 8 bytes of the
  // file, so a real tree never visits more than the file holds.
  const std::uint64_t max_visits = src.length() / 8;
  std::uint64_t visits = 0;
  auto visit = [&](std::size_t n) -> Status {
    visits += n;
    if (visits > max_visits) return fail("资源目录项过多");
    return {};
  };
  // The root directory is its own base, since entry targets are relative to it.
  TRY_ASSIGN(const auto types, read_resource_directory(src, root, root));
  TRY(visit(types.size()));
  for (const ResourceDirEntry& t : types) {
    if (!t.name_is_id || t.name != type || !t.is_directory) continue;
    TRY_ASSIGN(const auto names, read_resource_directory(src, t.target, root));
    TRY(visit(names.size()));
    for (const ResourceDirEntry& n : names) {
      if (!n.is_directory) continue;
      TRY_ASSIGN(const auto langs, read_resource_directory(src, n.target, root));
      TRY(visit(langs.size()));
      for (const ResourceDirEntry& l : langs) {
        if (l.is_directory) continue;
        TRY_ASSIGN(const ByteView data_entry, src.read(l.target, kResourceDataEntrySize));
        const ByteReader fields(data_entry);
        TRY_ASSIGN(const std::uint32_t data_rva, fields.u32le(0));
        TRY_ASSIGN(const std::uint64_t size, fields.u32le(4));
        TRY_ASSIGN(const std::uint64_t data, rva_to_offset(ps, data_rva));
        // `data` comes from `rva_to_offset` and `size` from 32 bits, so both stay below 2^33 and
        // the sum cannot wrap.
        if (data + size > src.length()) {
          return fail(fmt::format("资源数据越界: off={:#x} size={}", data, size));
        }
        // The reported name and its kind come from the name level, not the language level.
        out.push_back({data, size, n.name_is_id ? 1u : 0u, n.name});
      }
    }
  }
  return out;
}

// Wraps the image in a `PeImage` for the one call; the results hold offsets, numbers and strings,
// not views into the image.
Result<PeSections> parse_pe_layout(ByteView image) {
  PeImage source(image);
  return parse_pe_sections(source);
}

Result<std::vector<ImportedDll>> read_pe_imports_from_image(ByteView image) {
  PeImage source(image);
  return read_pe_imports(source);
}

Result<std::vector<ResourceEntry>> list_resource_entries(ByteView image, const PeSections& sections,
                                                         std::uint32_t type) {
  PeImage source(image);
  return walk_resource_tree(source, sections, type);
}

}  // namespace tarvok
