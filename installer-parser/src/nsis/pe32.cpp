/*
 * Parses a PE file's DOS header, PE signature, COFF header, optional-header magic and section
 * table. It keeps only each section's raw file offset and size. Each step checks that its bytes
 * lie in the file and fails with its own text otherwise.
 */
#include "nsis/pe32.hpp"

#include "base/byte_reader.hpp"

namespace tarvok::nsis {
namespace {

constexpr std::uint64_t kLfanewField = 0x3C;
constexpr std::uint64_t kCoffSize = 20;
constexpr std::uint64_t kSectionSize = 40;
constexpr std::uint16_t kMaxSections = 96;

}  // namespace

Result<PeImage> read_pe_image(ByteView file) {
  const ByteReader reader(file);
  auto dos = reader.u16le(0);
  if (!dos || *dos != 0x5A4D) return fail("missing MZ signature");
  auto lfanew = reader.u32le(kLfanewField);
  if (!lfanew) return fail("file too short for a DOS header");
  auto signature = reader.u32le(*lfanew);
  if (!signature || *signature != 0x00004550) return fail("missing PE signature");
  const std::uint64_t coff = std::uint64_t{*lfanew} + 4;
  if (!reader.has(coff, kCoffSize)) return fail("COFF header beyond the end of the file");
  // The has() check above guarantees both reads. The optional header's size says where the section
  // table starts.
  const std::uint16_t section_count = *reader.u16le(coff + 2);
  const std::uint16_t optional_size = *reader.u16le(coff + 16);
  // The cap keeps the section table at most 96 * 40 = 3840 bytes.
  if (section_count > kMaxSections) return fail("too many sections");

  PeImage image;
  const std::uint64_t optional = coff + kCoffSize;
  if (optional_size >= 2) {
    auto magic = reader.u16le(optional);
    if (!magic) return fail("optional header beyond the end of the file");
    image.optional_magic = *magic;
  }
  const std::uint64_t table = optional + optional_size;
  if (!reader.has(table, section_count * kSectionSize)) {
    return fail("section table beyond the end of the file");
  }
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + i * kSectionSize;
    // Each 40-byte entry holds the raw data size at +16 and the raw data offset at +20, while
    // PeSection lists the offset first.
    image.sections.push_back({*reader.u32le(at + 20), *reader.u32le(at + 16)});
  }
  return image;
}

}  // namespace tarvok::nsis
