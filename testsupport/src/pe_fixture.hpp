#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

// Lays out small PE images field by field, for tests of the PE readers, checks and digests.
namespace tarvok::test {

struct PeSectionShape {
  std::string name;  // up to 8 bytes
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
};

struct PeShape {
  bool pe32_plus = false;
  std::uint32_t e_lfanew = 0x40;
  std::uint16_t optional_header_size = 0;  // 0: the standard size with 16 directories
  std::uint32_t size_of_headers = 0x200;
  std::uint32_t section_alignment = 0x1000;
  std::uint32_t file_alignment = 0x200;
  std::uint32_t rva_count = 16;
  std::uint16_t characteristics = 0x0102;
  std::vector<PeSectionShape> sections;
  // Data directories (RVA, size); entry 4 holds the certificate table's file offset instead.
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories{};
  std::uint64_t file_size = 0;  // 0: up to the end of the last section's raw data or the headers
};

// One section .text at RVA 0x1000, raw 0x200..0x400; headers of 0x200 bytes.
PeShape simple_pe(bool pe32_plus = false);

Bytes build_pe(const PeShape& shape);

// The offset of the optional header and of data directory i in an image built from shape.
std::uint64_t optional_header_offset(const PeShape& shape);
std::uint64_t directory_offset(const PeShape& shape, std::size_t i);

void put_u16(Bytes& b, std::uint64_t offset, std::uint16_t v);
void put_u32(Bytes& b, std::uint64_t offset, std::uint32_t v);
void put_u64(Bytes& b, std::uint64_t offset, std::uint64_t v);
void put_text(Bytes& b, std::uint64_t offset, const std::string& text);  // with a NUL
// Reads of bytes a test built or wrote; the offset must lie inside them.
std::uint16_t get_u16(ByteView b, std::uint64_t offset);
std::uint32_t get_u32(ByteView b, std::uint64_t offset);

}  // namespace tarvok::test
