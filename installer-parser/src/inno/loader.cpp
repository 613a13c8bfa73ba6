/*
 * Finds the setup loader table of an installer executable and parses it. The first way reads a
 * small record at file offset 0x30, which holds a magic value, the table offset and that offset's
 * bitwise complement. The second way walks the PE headers and the resource tree, type RCDATA then
 * ID 11111, down to the data entry that locates the table. Both ways end in read_table, which
 * reads version-gated fields through TableReader. TableReader feeds a CRC32 over each checked
 * field, and from 4.0.10 that CRC is compared against the stored one. Each read goes through
 * record_at or the window, so offsets from the file are bounded by what the file and window hold.
 */
#include "inno/loader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

namespace tarvok::inno {
namespace {

struct MagicRow {
  std::array<std::uint8_t, 12> magic;
  InnoVersion version;
};

// Each row pairs a 12-byte signature with the loader version it marks; find_loader_magic takes the
// first exact match, and two rows give the same version.
const MagicRow kMagics[] = {
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x32, 0x87, 0x65, 0x56, 0x78},
     InnoVersion::make(1, 2, 10)},
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x34, 0x87, 0x65, 0x56, 0x78},
     InnoVersion::make(4, 0, 0)},
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x35, 0x87, 0x65, 0x56, 0x78},
     InnoVersion::make(4, 0, 3)},
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x36, 0x87, 0x65, 0x56, 0x78},
     InnoVersion::make(4, 0, 10)},
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x37, 0x87, 0x65, 0x56, 0x78},
     InnoVersion::make(4, 1, 6)},
    {{0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0xCD, 0xE6, 0xD7, 0x7B, 0x0B, 0x2A},
     InnoVersion::make(5, 1, 5)},
    {{0x6E, 0x53, 0x35, 0x57, 0x37, 0x64, 0x54, 0x83, 0xAA, 0x1B, 0x0F, 0x6A},
     InnoVersion::make(5, 1, 5)},
};

// RCDATA is the standard PE resource type ID searched at the root; the loader sits under name ID
// 11111 within it.
constexpr std::uint32_t kRcData = 10;
constexpr std::uint32_t kLoaderResource = 11111;
constexpr std::uint32_t kSubdirectory = 0x80000000u;

// Reads fields of the table and feeds them to the running CRC.
class TableReader {
 public:
  explicit TableReader(ByteCursor& in) : in_(in) {}

  // With checked false the bytes are still consumed but left out of the CRC; the stored CRC itself
  // and the pre-4.0 message offset are read that way.
  Result<ByteView> bytes(std::size_t n, bool checked = true) {
    TRY_ASSIGN(const ByteView view, in_.bytes(n));
    if (checked) crc_ = crc32(crc_, view.data(), static_cast<uInt>(view.size()));
    return view;
  }
  Result<std::uint32_t> u32(bool checked = true) {
    TRY_ASSIGN(const ByteView v, bytes(4, checked));
    return ByteReader(v).u32le(0);
  }
  Result<std::uint64_t> u64() {
    TRY_ASSIGN(const ByteView v, bytes(8));
    return ByteReader(v).u64le(0);
  }
  // Size and offset fields are eight bytes in the 64-bit layout and four otherwise, widened so
  // callers see one type.
  Result<std::uint64_t> wide(bool is64) {
    if (is64) return u64();
    TRY_ASSIGN(const std::uint32_t v, u32());
    return std::uint64_t{v};
  }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

 private:
  ByteCursor& in_;
  // zlib's starting CRC value, so the first checked field begins a fresh CRC32.
  uLong crc_ = crc32(0, nullptr, 0);
};

// Field order and presence depend on the loader version the magic selects; a layout that disagrees
// with the data either fails on a short read or on the CRC check.
InnoResult<SetupLoaderTable> read_table(ByteCursor& in) {
  TableReader r(in);
  SetupLoaderTable t;
  INNO_TRY_ASSIGN(const ByteView magic, as_inno(r.bytes(12)));
  std::copy(magic.begin(), magic.end(), t.magic.begin());
  const auto version = find_loader_magic(t.magic);
  if (!version) return inno_fail(InnoReadError::unknown_loader_signature(t.magic));
  const InnoVersion v = *version;
  t.loader_version = v;
  // Tables older than 5.1.5 have no revision, so it stays 0 and the 32-bit layout is used.
  if (v.from(5, 1, 5)) {
    INNO_TRY_ASSIGN(t.revision, as_inno(r.u32()));
  }
  // Revision 2 and above switch the five size and offset fields (and the extra trailing word) to
  // the 64-bit layout.
  const bool is64 = t.revision >= 2;
  INNO_TRY_ASSIGN(t.total_size, as_inno(r.wide(is64)));
  INNO_TRY_ASSIGN(t.setup_offset, as_inno(r.wide(is64)));
  if (v.before(4, 1, 6)) {
    INNO_TRY_ASSIGN(t.setup_compressed_size, as_inno(r.u32()));
  }
  INNO_TRY_ASSIGN(t.setup_uncompressed_size, as_inno(r.u32()));
  INNO_TRY_ASSIGN(const std::uint32_t checksum, as_inno(r.u32()));
  // From 4.0.3 the setup checksum is a CRC32, before that an Adler32; only the expected value is
  // stored here.
  t.setup_checksum.kind = v.from(4, 0, 3) ? InnoChecksum::Kind::Crc32 : InnoChecksum::Kind::Adler32;
  t.setup_checksum.expected32 = checksum;
  if (v.before(4, 0, 0)) {
    INNO_TRY_ASSIGN(t.message_offset, as_inno(r.u32(false)));
  }
  INNO_TRY_ASSIGN(t.header_offset, as_inno(r.wide(is64)));
  INNO_TRY_ASSIGN(t.data_offset, as_inno(r.wide(is64)));
  // The 64-bit layout carries one more word before the CRC; it is checked into the CRC and its
  // value discarded.
  if (is64) {
    INNO_TRY(as_inno(r.u32()));
  }
  if (v.from(4, 0, 10)) {
    // The CRC is taken before the stored value is read, so the stored four bytes are not part of
    // what they check.
    const std::uint32_t computed = r.crc();
    INNO_TRY_ASSIGN(const std::uint32_t stored, as_inno(r.u32(false)));
    if (stored != computed) {
      return inno_fail(
          InnoReadError::checksum_mismatch("Setup Loader", InnoChecksum::crc32(stored, computed)));
    }
  }
  return t;
}

// A loader table is a few hundred bytes; this much is read from where one starts.
constexpr std::size_t kTableWindow = 4096;
// The PE headers up to the last section header that a 16-bit count can name.
constexpr std::size_t kPeHeadersWindow = 24 + 240 + 16 * 8 + 65535 * 40;

// The bytes of the file from `offset`, as many as the window gives, read as one record: offsets
// inside it count from `offset`.
Result<ByteReader> record_at(ReadWindow& file, std::uint64_t offset, std::size_t length) {
  // A start past the file end fails with the error that reading at that offset from an empty
  // reader produces, so the caller sees the same kind of failure as any out-of-range read.
  if (offset > file.size()) return fail(ByteReader(ByteView{}).bytes(offset, 0).error());
  TRY_ASSIGN(const ByteView bytes, file.view(offset, length));
  return ByteReader(bytes);
}

InnoResult<SetupLoaderTable> first_way(ReadWindow& file) {
  // Twelve bytes at 0x30: magic, table offset, and the complement of that offset.
  INNO_TRY_ASSIGN(const ByteView head, as_inno(file.exact(0x30, 12)));
  const ByteReader reader(head);
  INNO_TRY_ASSIGN(const std::uint32_t magic, as_inno(reader.u32le(0)));
  INNO_TRY_ASSIGN(const std::uint32_t offset, as_inno(reader.u32le(4)));
  INNO_TRY_ASSIGN(const std::uint32_t not_offset, as_inno(reader.u32le(8)));
  if (magic != 0x6F6E6E49u) return inno_fail(InnoReadError::from_io(Error("Missing Inno magic")));
  // The two offsets must be exact complements; for example, 0x00012345 with 0xFFFEDCBA XORs to
  // 0xFFFFFFFF and passes, and any other pair is rejected.
  if ((offset ^ not_offset) != 0xFFFFFFFFu) {
    return inno_fail(InnoReadError::from_io(
        Error("Setup loader table offset does not equal the NOT table offset")));
  }
  INNO_TRY_ASSIGN(const ByteReader table, as_inno(record_at(file, offset, kTableWindow)));
  ByteCursor in(table);
  return read_table(in);
}

Result<std::vector<SectionHeader>> read_pe_layout(ReadWindow& file, std::uint32_t& resource_rva,
                                                  std::uint32_t& resource_size) {
  // The DOS header's field at 0x3C gives the PE header offset, which is used as the start of one
  // record so later offsets count from the PE signature.
  TRY_ASSIGN(const ByteView dos, file.exact(0, 64));
  if (dos[0] != 'M' || dos[1] != 'Z') return fail("Missing MZ signature");
  TRY_ASSIGN(const ByteReader reader,
             record_at(file, ByteReader(dos).u32le(0x3C).value(), kPeHeadersWindow));
  ByteCursor in(reader);
  TRY_ASSIGN(const ByteView pe, in.bytes(4));
  if (std::memcmp(pe.data(), "PE\0\0", 4) != 0) return fail("Missing PE signature");
  TRY_ASSIGN(const ByteView file_header, in.bytes(20));
  const std::uint16_t section_count = ByteReader(file_header).u16le(2).value();
  // Peeks the optional header magic at the current position without moving the cursor, so the
  // skips below include those two bytes.
  TRY_ASSIGN(const std::uint16_t magic, ByteReader(reader).u16le(in.position()));
  std::uint64_t windows_fields = 0;
  // PE32+ has 24 bytes of standard fields and 88 of Windows fields; PE32 has 28 and 68, with the
  // extra four being BaseOfData.
  if (magic == 0x20B) {
    TRY(in.skip(24));
    windows_fields = 88;
  } else if (magic == 0x10B) {
    TRY(in.skip(28));
    windows_fields = 68;
  } else {
    return fail(fmt::format("Unknown optional header magic {:#x}", magic));
  }
  TRY_ASSIGN(const ByteView windows, in.bytes(windows_fields));
  // The last four bytes of the Windows fields are the data directory count.
  const std::uint32_t directory_count = ByteReader(windows).u32le(windows_fields - 4).value();
  if (directory_count < 3) return fail("No resource table found in executable");
  // The declared count is not trusted: read the three entries we need and step over the rest,
  // which must still lie inside the file.
  TRY_ASSIGN(const ByteView directories, in.bytes(24));
  // The resource table is the third directory entry, eight bytes each, so its RVA is at 16 and its
  // size at 20.
  resource_rva = ByteReader(directories).u32le(16).value();
  resource_size = ByteReader(directories).u32le(20).value();
  TRY(in.skip((std::uint64_t{directory_count} - 3) * 8));
  std::vector<SectionHeader> sections;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    TRY_ASSIGN(const ByteView s, in.bytes(40));
    const ByteReader sr(s);
    // A section header is 40 bytes: VirtualSize at 8, VirtualAddress at 12, PointerToRawData at
    // 20.
    sections.push_back({sr.u32le(8).value(), sr.u32le(12).value(), sr.u32le(20).value()});
  }
  return sections;
}

InnoResult<SetupLoaderTable> second_way(ReadWindow& file) {
  std::uint32_t resource_rva = 0, resource_size = 0;
  INNO_TRY_ASSIGN(const auto sections, as_inno(read_pe_layout(file, resource_rva, resource_size)));
  INNO_TRY_ASSIGN(const std::uint64_t area_offset,
                  as_inno(rva_to_file_offset(sections, resource_rva)));
  // The resource area as far as the file and the window hold it; the directories that lead to the
  // loader sit at its front. Reads past it fail with the reader's error.
  INNO_TRY_ASSIGN(const ByteReader rest, as_inno(record_at(file, area_offset, file.capacity())));
  // Reads of the resource tree are bounded by the smaller of the declared resource size and what
  // the window returned.
  const ByteReader area(rest.data().first(
      static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), resource_size))));
  INNO_TRY_ASSIGN(const auto root, as_inno(read_resource_directory(area, 0)));
  INNO_TRY_ASSIGN(const auto type_dir, as_inno(find_loader_resource(area, root, kRcData)));
  INNO_TRY_ASSIGN(const auto name_dir,
                  as_inno(find_loader_resource(area, type_dir, kLoaderResource)));
  const ResourceEntry* entry = nullptr;
  // A named entry is taken before an ID entry; the first of either list is used.
  if (!name_dir.named.empty()) {
    entry = &name_dir.named.front();
  } else if (!name_dir.ids.empty()) {
    entry = &name_dir.ids.front();
  } else {
    return inno_fail(
        InnoReadError::from_io(Error("No loader data entry found in loader directory")));
  }
  // The data entry lies in the resource area, read from the file without the area's bound.
  INNO_TRY_ASSIGN(const ByteView data_entry,
                  as_inno(file.exact(area_offset + (entry->offset & ~kSubdirectory), 16)));
  // A resource data entry starts with the data's RVA and then its size; the remaining eight bytes
  // are not used here.
  const std::uint32_t data_rva = ByteReader(data_entry).u32le(0).value();
  const std::uint32_t data_size = ByteReader(data_entry).u32le(4).value();
  INNO_TRY_ASSIGN(const std::uint64_t data_offset, as_inno(rva_to_file_offset(sections, data_rva)));
  INNO_TRY_ASSIGN(const ByteReader tail, as_inno(record_at(file, data_offset, kTableWindow)));
  // The table is read from at most data_size bytes, and no more than the 4096-byte window gives.
  ByteCursor in(ByteReader(tail.data().first(
      static_cast<std::size_t>(std::min<std::uint64_t>(tail.size(), data_size)))));
  return read_table(in);
}

}  // namespace

std::optional<InnoVersion> find_loader_magic(const std::array<std::uint8_t, 12>& magic) {
  for (const auto& row : kMagics) {
    if (row.magic == magic) return row.version;
  }
  return std::nullopt;
}

InnoResult<SetupLoaderTable> read_loader_table(ByteCursor& in) {
  return read_table(in);
}

InnoResult<SetupLoaderTable> locate_loader_table(ReadWindow& file) {
  // Errors from the first way are discarded; any failure falls through to the second way, and then
  // to NotInnoFile.
  if (auto table = first_way(file)) return table;
  if (auto table = second_way(file)) return table;
  return inno_fail(InnoReadError::not_inno_file());
}

Result<std::uint64_t> rva_to_file_offset(const std::vector<SectionHeader>& sections,
                                         std::uint32_t rva) {
  // The first section containing the RVA wins. The end is computed in 64 bits and clamped to
  // 0xFFFFFFFF. Example: VirtualAddress 0x1000, size 0x2000, raw pointer 0x400; RVA 0x1800 maps to
  // 0x800 + 0x400 = 0xC00.
  for (const auto& s : sections) {
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{s.virtual_address} + s.virtual_size, 0xFFFFFFFFu);
    if (s.virtual_address <= rva && rva < end)
      return std::uint64_t{rva} - s.virtual_address + s.raw_pointer;
  }
  return fail(fmt::format("Address {:#x} not found in any section", rva));
}

Result<ResourceDirectory> read_resource_directory(const ByteReader& area, std::uint64_t offset) {
  ByteCursor in(area);
  TRY(in.seek(offset));
  ResourceDirectory d;
  TRY_ASSIGN(d.characteristics, in.u32le());
  TRY_ASSIGN(d.time_stamp, in.u32le());
  TRY_ASSIGN(d.major_version, in.u16le());
  TRY_ASSIGN(d.minor_version, in.u16le());
  TRY_ASSIGN(const std::uint16_t named, in.u16le());
  TRY_ASSIGN(const std::uint16_t ids, in.u16le());
  // After the 16-byte header come the named entries and then the ID entries, eight bytes each; a
  // count running past the area fails the read.
  for (int kind = 0; kind < 2; ++kind) {
    const std::uint16_t count = kind == 0 ? named : ids;
    auto& list = kind == 0 ? d.named : d.ids;
    for (std::uint16_t i = 0; i < count; ++i) {
      ResourceEntry e;
      TRY_ASSIGN(e.name_or_id, in.u32le());
      TRY_ASSIGN(e.offset, in.u32le());
      list.push_back(e);
    }
  }
  return d;
}

Result<ResourceDirectory> find_loader_resource(const ByteReader& area,
                                               const ResourceDirectory& directory,
                                               std::uint32_t id) {
  // Only ID entries are scanned, and the first with the wanted ID decides: if it is a leaf, the
  // call fails even if a later entry would match.
  for (const auto& e : directory.ids) {
    if (e.name_or_id != id) continue;
    if ((e.offset & kSubdirectory) == 0)
      return fail(fmt::format("{} is not a resource directory", id));
    // The offset is clamped to the area size before the seek.
    const std::uint64_t offset = std::min<std::uint64_t>(e.offset & ~kSubdirectory, area.size());
    return read_resource_directory(area, offset);
  }
  return fail(fmt::format("{} not found in current directory table", id));
}

}  // namespace tarvok::inno
