#include "formats/pe_image.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/le.hpp"
#include "platform/locked_file.hpp"
#include "base/utf8.hpp"

namespace tarvok {
namespace {

constexpr std::uint64_t kWindow = 65536;
constexpr std::uint64_t kMaxDescriptors = 65536;
constexpr std::uint64_t kMaxThunksPerDll = 1000000;

bool range_ok(std::uint64_t offset, std::uint64_t n, std::uint64_t length) {
  return offset <= length && n <= length - offset;
}

tl::unexpected<Error> out_of_range(std::uint64_t offset) {
  return fail(fmt::format("读取越界: {:#x}", offset));
}

}  // namespace

PeReader::PeReader(const LockedFile& file) : file_(file), length_(file.length()) {}

Result<Bytes> PeReader::read(std::uint64_t offset, std::uint64_t n) {
  if (!range_ok(offset, n, length_)) return out_of_range(offset);
  if (n == 0) return Bytes{};
  if (n > kWindow) {
    Bytes out(static_cast<std::size_t>(n));
    TRY(read_at(file_, offset, out));
    return out;
  }
  if (offset < window_offset_ || offset + n > window_offset_ + window_.size()) {
    const std::uint64_t base = offset - offset % kWindow;
    const std::uint64_t end = std::min(base + std::max(offset + n - base, kWindow), length_);
    Bytes fresh(static_cast<std::size_t>(end - base));
    TRY(read_at(file_, base, fresh));
    window_ = std::move(fresh);
    window_offset_ = base;
  }
  const auto first = window_.begin() + static_cast<std::ptrdiff_t>(offset - window_offset_);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(n));
}

Result<Bytes> PeImage::read(std::uint64_t offset, std::uint64_t n) {
  return read_slice_at(image_, offset, n);
}

Result<Bytes> read_slice_at(ByteView image, std::uint64_t offset, std::uint64_t n) {
  if (!range_ok(offset, n, image.size())) return out_of_range(offset);
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
               image.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

Result<std::uint16_t> read_u16_at(ByteView image, std::uint64_t offset) {
  TRY_ASSIGN(Bytes b, read_slice_at(image, offset, 2));
  return le::u16(b, 0);
}

Result<std::uint16_t> read_pe_u16(PeSource& source, std::uint64_t offset) {
  TRY_ASSIGN(Bytes b, source.read(offset, 2));
  return le::u16(b, 0);
}

Result<std::uint32_t> read_pe_u32(PeSource& source, std::uint64_t offset) {
  TRY_ASSIGN(Bytes b, source.read(offset, 4));
  return le::u32(b, 0);
}

Result<std::string> read_pe_cstring(PeSource& source, std::uint64_t offset) {
  Bytes text;
  std::uint64_t pos = offset;
  for (;;) {
    if (pos >= source.length()) return fail(fmt::format("字符串缺少 NUL: {:#x}", offset));
    TRY_ASSIGN(Bytes chunk, source.read(pos, std::min<std::uint64_t>(256, source.length() - pos)));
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

Result<PeSections> parse_pe_sections(PeSource& src) {
  const std::uint64_t length = src.length();
  if (length < 64) return fail("不是 PE 文件");
  TRY_ASSIGN(Bytes dos, src.read(0, 64));
  const std::uint64_t e = le::u32(dos, 60);
  if (dos[0] != 'M' || dos[1] != 'Z' || e + 4 > length) return fail("不是 PE 文件");
  TRY_ASSIGN(Bytes sig, src.read(e, 4));
  if (sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0) return fail("不是 PE 文件");
  TRY_ASSIGN(const std::uint64_t nsec, read_pe_u16(src, e + 6));
  TRY_ASSIGN(const std::uint64_t soh, read_pe_u16(src, e + 20));
  const std::uint64_t opt = e + 24;
  TRY_ASSIGN(const std::uint16_t magic, read_pe_u16(src, opt));
  if (magic != 0x10B && magic != 0x20B)
    return fail(fmt::format("未知的可选头 magic: {:#x}", magic));
  PeSections out;
  out.length = length;
  out.is_pe32_plus = magic == 0x20B;
  const std::uint64_t t = out.is_pe32_plus ? 16 : 0;
  TRY_ASSIGN(const std::uint32_t section_alignment, read_pe_u32(src, e + 56));
  std::uint32_t alignment = section_alignment;
  if (section_alignment < 4096) {
    TRY_ASSIGN(alignment, read_pe_u32(src, e + 60));
  }
  if (soh >= t + 112) {
    TRY_ASSIGN(out.import_rva, read_pe_u32(src, opt + t + 104));
  }
  if (soh >= t + 120) {
    TRY_ASSIGN(out.resource_rva, read_pe_u32(src, opt + t + 112));
  }
  for (std::uint64_t i = 0; i < nsec; ++i) {
    const std::uint64_t h = opt + soh + 40 * i;
    TRY_CONTEXT(Bytes header, src.read(h, 40), fmt::format("节表越界: {:#x}", h));
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t c) { return c == 0; })) break;
    PeSection s;
    s.virtual_size = le::u32(header, 8);
    s.virtual_address = le::u32(header, 12);
    s.raw_size = le::u32(header, 16);
    s.raw_offset = le::u32(header, 20) & ~std::uint32_t{511};
    s.aligned_va =
        alignment == 0 ? s.virtual_address : s.virtual_address - s.virtual_address % alignment;
    out.sections.push_back(s);
  }
  for (std::size_t i = 0; i + 1 < out.sections.size(); ++i) {
    out.sections[i].has_next = 1;
    out.sections[i].next_va = out.sections[i + 1].virtual_address;
  }
  return out;
}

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
  if (rva < ps.length) return std::uint64_t{rva};
  return fail(fmt::format("RVA {:#x} 不在任何节内", rva));
}

Result<std::vector<ImportedDll>> read_pe_imports(PeSource& src) {
  TRY_ASSIGN(const PeSections ps, parse_pe_sections(src));
  std::vector<ImportedDll> out;
  if (ps.import_rva == 0) return out;
  TRY_ASSIGN(const std::uint64_t dir, rva_to_offset(ps, ps.import_rva));
  const std::uint64_t thunk_size = ps.is_pe32_plus ? 8 : 4;
  // Descriptors may share thunk tables; a file cannot hold more distinct thunks than this.
  const std::uint64_t max_total_items = src.length() / thunk_size;
  std::uint64_t total_items = 0;
  for (std::uint64_t i = 0; i < kMaxDescriptors; ++i) {
    const std::uint64_t d = dir + 20 * i;
    TRY_CONTEXT(Bytes desc, src.read(d, 20), fmt::format("导入描述符越界: {:#x}", d));
    if (std::all_of(desc.begin(), desc.end(), [](std::uint8_t c) { return c == 0; })) break;
    const std::uint32_t original_first_thunk = le::u32(desc, 0);
    const std::uint32_t name_rva = le::u32(desc, 12);
    const std::uint32_t first_thunk = le::u32(desc, 16);
    TRY_ASSIGN(const std::uint64_t name_offset, rva_to_offset(ps, name_rva));
    TRY_ASSIGN(std::string name, read_pe_cstring(src, name_offset));
    const std::uint32_t thunk_rva = original_first_thunk != 0 ? original_first_thunk : first_thunk;
    if (thunk_rva == 0) continue;
    TRY_ASSIGN(const std::uint64_t thunks, rva_to_offset(ps, thunk_rva));
    ImportedDll dll{std::move(name), {}};
    for (std::uint64_t k = 0;; ++k) {
      if (k >= kMaxThunksPerDll || total_items >= max_total_items) {
        return fail("导入项过多（thunk 表可能未以 0 结尾）");
      }
      TRY_ASSIGN(Bytes raw, src.read(thunks + k * thunk_size, thunk_size));
      const std::uint64_t thunk = thunk_size == 8 ? le::u64(raw, 0) : le::u32(raw, 0);
      if (thunk == 0) break;
      ++total_items;
      const std::uint64_t ordinal_flag = thunk_size == 8 ? (1ull << 63) : (1ull << 31);
      if ((thunk & ordinal_flag) != 0) {
        dll.imports.emplace_back(static_cast<std::uint16_t>(thunk & 0xFFFF));
        continue;
      }
      TRY_ASSIGN(const std::uint64_t hint,
                 rva_to_offset(ps, static_cast<std::uint32_t>(thunk & 0xFFFFFFFF)));
      TRY_ASSIGN(std::string import_name, read_pe_cstring(src, hint + 2));
      dll.imports.emplace_back(std::move(import_name));
    }
    if (!dll.imports.empty()) out.push_back(std::move(dll));
  }
  return out;
}

Result<std::vector<ResourceDirEntry>> read_resource_directory(PeSource& src, std::uint64_t offset,
                                                              std::uint64_t root) {
  TRY_ASSIGN(Bytes header, src.read(offset, 16));
  const std::uint64_t count = std::uint64_t{le::u16(header, 12)} + le::u16(header, 14);
  std::vector<ResourceDirEntry> out;
  if (count == 0) return out;
  TRY_ASSIGN(Bytes entries, src.read(offset + 16, count * 8));
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t name = le::u32(entries, 8 * i);
    const std::uint32_t data = le::u32(entries, 8 * i + 4);
    out.push_back(
        {(name & 0x80000000u) == 0, name, root + (data & 0x7FFFFFFFu), (data & 0x80000000u) != 0});
  }
  return out;
}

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
        TRY_ASSIGN(Bytes data_entry, src.read(l.target, 8));
        TRY_ASSIGN(const std::uint64_t data, rva_to_offset(ps, le::u32(data_entry, 0)));
        const std::uint64_t size = le::u32(data_entry, 4);
        if (data + size > src.length()) {
          return fail(fmt::format("资源数据越界: off={:#x} size={}", data, size));
        }
        out.push_back({data, size, n.name_is_id ? 1u : 0u, n.name});
      }
    }
  }
  return out;
}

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
