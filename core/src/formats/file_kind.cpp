#include "formats/file_kind.hpp"

#include <algorithm>

#include "base/le.hpp"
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
  if (b[0] == 0x30 && (b[1] == 0x82 || b[1] == 0x83)) return FileKind::Cat;
  if (b.size() < 4) return FileKind::Unknown;
  if (b.size() >= 8 && std::equal(kCfbMagic, kCfbMagic + 8, b.begin())) return FileKind::Msi;
  if (b[0] == 'M' && b[1] == 'S' && b[2] == 'C' && b[3] == 'F') return FileKind::Cab;
  if (b.size() >= 64 && b[0] == 'M' && b[1] == 'Z') {
    std::uint64_t e = le::u32(b, 60);
    if (b.size() >= e + 24 && b[e] == 'P' && b[e + 1] == 'E' && b[e + 2] == 0 && b[e + 3] == 0) {
      return (b[e + 23] & 0x20) != 0 ? FileKind::Dll : FileKind::Exe;
    }
  }
  return FileKind::Unknown;
}

Result<Bytes> read_signing_head(const LockedFile& file) {
  constexpr std::uint64_t kFirst = 65536;
  constexpr std::uint64_t kMax = 16 * 1024 * 1024;
  const std::uint64_t size = file.length();
  TRY_ASSIGN(Bytes head, read_leading_bytes(file, std::min(size, kFirst)));
  if (size < 64 || head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return head;
  const std::uint64_t e = le::u32(head, 60);
  if (e < 44 || e + 24 > size) return head;
  if (head.size() < e + 24) {
    TRY_ASSIGN(head, read_leading_bytes(file, std::min(e + 24, kMax)));
  }
  if (head.size() >= e + 24 && head[e] == 'P' && head[e + 1] == 'E' && head[e + 2] == 0 &&
      head[e + 3] == 0) {
    const std::uint64_t need = e + 24 + le::u16(head, e + 20) + le::u16(head, e + 6) * 40ull;
    if (head.size() < need) {
      TRY_ASSIGN(head, read_leading_bytes(file, std::min({need, size, kMax})));
    }
  }
  return head;
}

}  // namespace tarvok
