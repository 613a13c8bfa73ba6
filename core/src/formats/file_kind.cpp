/*
 * Classifies a file from its leading bytes and names each kind and its signing format.
 * read_signing_head collects those leading bytes. It starts with the first 64 KiB and, only for an
 * "MZ" file whose "PE\0\0" signature it finds, reads again from the start so that the optional
 * header and the section table are included. The checks in pe.cpp then work on the same buffer.
 */
#include "formats/file_kind.hpp"

#include <algorithm>

#include "base/byte_reader.hpp"
#include "formats/pe.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {

std::string_view file_kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Exe:
      return "exe";
    case FileKind::Dll:
      return "dll";
    case FileKind::Msi:
      return "msi";
    case FileKind::Cab:
      return "cab";
    case FileKind::Cat:
      return "cat";
    case FileKind::Unknown:
      break;
  }
  return "unknown";
}

// Exe and Dll share the one PE code path; only Unknown has no format.
std::optional<SignFormat> sign_format_of(FileKind kind) {
  switch (kind) {
    case FileKind::Exe:
    case FileKind::Dll:
      return SignFormat::Pe;
    case FileKind::Msi:
      return SignFormat::Msi;
    case FileKind::Cab:
      return SignFormat::Cab;
    case FileKind::Cat:
      return SignFormat::Cat;
    case FileKind::Unknown:
      break;
  }
  return std::nullopt;
}

FileKind detect_file_kind(ByteView b) {
  static constexpr std::uint8_t kCfbMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (b.size() < 2) return FileKind::Unknown;
  // A DER SEQUENCE tag followed by a long-form length of two or three octets. This is tested
  // before the four-byte minimum, so a two- or three-byte input can still come out as Cat.
  if (b[0] == 0x30 && (b[1] == 0x82 || b[1] == 0x83)) return FileKind::Cat;
  if (b.size() < 4) return FileKind::Unknown;
  if (b.size() >= 8 && std::equal(kCfbMagic, kCfbMagic + 8, b.begin())) return FileKind::Msi;
  if (b[0] == 'M' && b[1] == 'S' && b[2] == 'C' && b[3] == 'F') return FileKind::Cab;
  // The 64-byte minimum keeps the read at offset 60 in range. The later bound e + 24 covers the
  // characteristics byte at e + 23. Both values are 64-bit, so a huge e_lfanew fails the bound
  // rather than wrapping.
  if (b.size() >= pe::kDosHeaderSize && b[0] == 'M' && b[1] == 'Z') {
    const std::uint64_t e = ByteReader(b).u32le(pe::kDosLfanew).value_or(0);
    if (b.size() >= e + pe::kOptionalHeader && b[e] == 'P' && b[e + 1] == 'E' && b[e + 2] == 0 &&
        b[e + 3] == 0) {
      // IMAGE_FILE_DLL, in the high byte of the COFF characteristics.
      return (b[e + pe::kCoffCharacteristics + 1] & 0x20) != 0 ? FileKind::Dll : FileKind::Exe;
    }
  }
  return FileKind::Unknown;
}

Result<Bytes> read_signing_head(const LockedFile& file) {
  constexpr std::uint64_t kFirst = 65536;
  constexpr std::uint64_t kMax = 16 * 1024 * 1024;
  const std::uint64_t size = file.length();
  TRY_ASSIGN(Bytes head, read_leading_bytes(file, std::min(size, kFirst)));
  if (size < pe::kDosHeaderSize || head.size() < pe::kDosHeaderSize || head[0] != 'M' ||
      head[1] != 'Z')
    return head;
  // Each re-read starts again at offset 0, so head stays one contiguous prefix of the file. The
  // growth stops at 16 MiB, and with an e_lfanew past that the signature check below fails and the
  // short head is returned. For example, e = 0x20000 gives opt = 0x20018, so 0x20018 bytes are
  // read. With an optional header of 0xF0 and 5 sections, need = opt + 0xF0 + 200.
  TRY_ASSIGN(const std::uint64_t e, ByteReader(head).u32le(pe::kDosLfanew));
  const std::uint64_t opt = e + pe::kOptionalHeader;
  if (e < 44 || opt > size) return head;
  if (head.size() < opt) {
    TRY_ASSIGN(head, read_leading_bytes(file, std::min(opt, kMax)));
  }
  if (head.size() >= opt && head[e] == 'P' && head[e + 1] == 'E' && head[e + 2] == 0 &&
      head[e + 3] == 0) {
    const ByteReader r(head);
    TRY_ASSIGN(const std::uint64_t optional_size, r.u16le(e + pe::kCoffOptionalHeaderSize));
    TRY_ASSIGN(const std::uint64_t sections, r.u16le(e + pe::kCoffSectionCount));
    const std::uint64_t need = opt + optional_size + sections * pe::kSectionHeaderSize;
    if (head.size() < need) {
      TRY_ASSIGN(head, read_leading_bytes(file, std::min({need, size, kMax})));
    }
  }
  return head;
}

}  // namespace tarvok
