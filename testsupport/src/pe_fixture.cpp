/*
 * Builds PE images byte by byte from a PeShape, and gives tests the little-endian put and get
 * helpers they use to patch or read such images afterwards. build_pe puts the offset of the PE
 * header at byte 60, then the signature and file header at e_lfanew, the optional header 24 bytes
 * later, and the data directories and section table after that. The result's size follows the
 * headers and sections unless file_size overrides it. All fields are first written into a larger
 * zeroed buffer, so a requested size smaller than the headers still gives the truncated bytes.
 */
#include "pe_fixture.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarvok::test {

PeShape simple_pe(bool pe32_plus) {
  PeShape shape;
  shape.pe32_plus = pe32_plus;
  shape.sections.push_back({".text", 0x1000, 0x200, 0x200, 0x200});
  return shape;
}

std::uint64_t optional_header_offset(const PeShape& shape) {
  // The optional header follows the 4-byte signature and the 20-byte file header, so with the
  // default e_lfanew of 0x40 it starts at 0x58.
  return std::uint64_t{shape.e_lfanew} + 24;
}

std::uint64_t directory_offset(const PeShape& shape, std::size_t i) {
  // Directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, at 8 bytes
  // each; for PE32 with e_lfanew 0x40, directory 4 sits at 0x58 + 96 + 32 = 0xD8.
  return optional_header_offset(shape) + (shape.pe32_plus ? 112 : 96) + 8 * i;
}

// Little-endian writes without a bounds check: the buffer must already reach offset plus the
// width.
void put_u16(Bytes& b, std::uint64_t offset, std::uint16_t v) {
  b[offset] = static_cast<std::uint8_t>(v);
  b[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(Bytes& b, std::uint64_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(Bytes& b, std::uint64_t offset, std::uint64_t v) {
  put_u32(b, offset, static_cast<std::uint32_t>(v));
  put_u32(b, offset + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint16_t get_u16(ByteView b, std::uint64_t offset) {
  // Throws out_of_range instead of reading past the view; get_u32 gets the same check through its
  // two halves.
  if (offset + 2 > b.size()) throw std::out_of_range("get_u16 past the bytes");
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

std::uint32_t get_u32(ByteView b, std::uint64_t offset) {
  return get_u16(b, offset) | (std::uint32_t{get_u16(b, offset + 2)} << 16);
}

// Writes the text plus a terminating NUL, so text.size() + 1 bytes from offset must fit.
void put_text(Bytes& b, std::uint64_t offset, const std::string& text) {
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  b[offset + text.size()] = 0;
}

Bytes build_pe(const PeShape& shape) {
  // A nonzero optional_header_size is written as given, so tests can shrink the header until the
  // directory count or some directories no longer fit; 0 picks 224 or 240.
  const std::uint16_t soh =
      shape.optional_header_size != 0 ? shape.optional_header_size : (shape.pe32_plus ? 240 : 224);
  const std::uint64_t opt = optional_header_offset(shape);
  const std::uint64_t table = opt + soh;
  std::uint64_t size =
      std::max<std::uint64_t>(shape.size_of_headers, table + 40 * shape.sections.size());
  for (const auto& s : shape.sections)
    size = std::max<std::uint64_t>(size, std::uint64_t{s.raw_offset} + s.raw_size);
  // A nonzero file_size replaces the computed size, whether smaller or larger.
  if (shape.file_size != 0) size = shape.file_size;
  // Room for every field written below, cut back to the requested size at the end.
  Bytes b(std::max<std::uint64_t>(size, table + 40 * shape.sections.size() + 256), 0);
  b[0] = 'M';
  b[1] = 'Z';
  put_u32(b, 60, shape.e_lfanew);
  put_text(b, shape.e_lfanew, "PE");
  put_u16(b, shape.e_lfanew + 4, shape.pe32_plus ? 0x8664 : 0x014C);
  put_u16(b, shape.e_lfanew + 6, static_cast<std::uint16_t>(shape.sections.size()));
  put_u16(b, shape.e_lfanew + 20, soh);
  put_u16(b, shape.e_lfanew + 22, shape.characteristics);
  put_u16(b, opt, shape.pe32_plus ? 0x20B : 0x10B);
  put_u32(b, opt + 32, shape.section_alignment);
  put_u32(b, opt + 36, shape.file_alignment);
  put_u32(b, opt + 60, shape.size_of_headers);
  const std::uint64_t rva_count_at = opt + (shape.pe32_plus ? 108 : 92);
  // The directory count and each directory are written only when they end at or before the section
  // table, so a shrunk optional header loses its tail fields instead of overlapping the table.
  if (rva_count_at + 4 <= table) put_u32(b, rva_count_at, shape.rva_count);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t d = directory_offset(shape, i);
    if (d + 8 > table) break;
    put_u32(b, d, shape.directories[i].first);
    put_u32(b, d + 4, shape.directories[i].second);
  }
  for (std::size_t i = 0; i < shape.sections.size(); ++i) {
    const auto& s = shape.sections[i];
    const std::uint64_t h = table + 40 * i;
    std::copy_n(s.name.begin(), std::min<std::size_t>(s.name.size(), 8),
                b.begin() + static_cast<std::ptrdiff_t>(h));
    put_u32(b, h + 8, s.virtual_size);
    put_u32(b, h + 12, s.virtual_address);
    put_u32(b, h + 16, s.raw_size);
    put_u32(b, h + 20, s.raw_offset);
  }
  // Cutting back here can drop header or section bytes that were already written, which gives a
  // truncated file.
  b.resize(size);
  return b;
}

}  // namespace tarvok::test
