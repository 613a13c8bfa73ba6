#pragma once

#include <cstdint>

#include "base/byte_reader.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// Field offsets of the PE headers, each relative to the start of the header it belongs to.
namespace pe {
inline constexpr std::uint64_t kDosHeaderSize = 64;
inline constexpr std::uint64_t kDosLfanew = 60;
// From the "PE\0\0" signature.
inline constexpr std::uint64_t kCoffSectionCount = 6;
inline constexpr std::uint64_t kCoffOptionalHeaderSize = 20;
inline constexpr std::uint64_t kCoffCharacteristics = 22;
inline constexpr std::uint64_t kOptionalHeader = 24;
// From the optional header.
inline constexpr std::uint64_t kOptMagic = 0;
inline constexpr std::uint64_t kOptSectionAlignment = 32;
inline constexpr std::uint64_t kOptFileAlignment = 36;
inline constexpr std::uint64_t kOptSizeOfHeaders = 60;
inline constexpr std::uint64_t kOptCheckSum = 64;
// PE32 positions; PE32+ has them kPe32PlusShift later (its ImageBase and stack and heap sizes are
// 8 bytes wide).
inline constexpr std::uint64_t kOptRvaCount = 92;
inline constexpr std::uint64_t kOptDataDirectories = 96;
inline constexpr std::uint64_t kPe32PlusShift = 16;
inline constexpr std::uint64_t kDataDirectorySize = 8;
inline constexpr std::uint32_t kImportDirectory = 1;
inline constexpr std::uint32_t kResourceDirectory = 2;
inline constexpr std::uint32_t kCertificateDirectory = 4;
// A section header.
inline constexpr std::uint64_t kSectionHeaderSize = 40;
inline constexpr std::uint64_t kSectionNameSize = 8;
inline constexpr std::uint64_t kSectionVirtualSize = 8;
inline constexpr std::uint64_t kSectionVirtualAddress = 12;
inline constexpr std::uint64_t kSectionRawSize = 16;
inline constexpr std::uint64_t kSectionRawPointer = 20;

inline constexpr std::uint16_t kMagicPe32 = 0x10B;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20B;
}  // namespace pe

// The PE headers parsed once: the DOS header, the "PE\0\0" signature, the COFF header and the
// optional header's magic, each checked to lie inside the bytes given. The sizes the COFF header
// declares are kept as read; the checks of each caller judge them. The bytes stay the caller's.
class PeHeaders {
 public:
  // "PE 文件过短 ({} 字节)", "不是合法的 PE 文件", "PE 头未完整读取" or
  // "未知的 OptionalHeader.Magic: {:#06x}".
  static Result<PeHeaders> parse(ByteView head, std::uint64_t file_size);

  const ByteReader& bytes() const { return bytes_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t e_lfanew() const { return e_lfanew_; }
  bool pe32_plus() const { return magic_ == pe::kMagicPe32Plus; }
  std::uint16_t magic() const { return magic_; }
  std::uint16_t section_count() const { return section_count_; }
  std::uint16_t optional_header_size() const { return optional_header_size_; }

  std::uint64_t optional_header() const { return e_lfanew_ + pe::kOptionalHeader; }
  std::uint64_t optional_header_end() const { return optional_header() + optional_header_size_; }
  // A field of the optional header at its PE32 position.
  std::uint64_t optional_field(std::uint64_t pe32_offset) const {
    return optional_header() + pe32_offset;
  }
  // A field of the optional header that PE32+ moves (NumberOfRvaAndSizes and the directories).
  std::uint64_t shifted_field(std::uint64_t pe32_offset) const {
    return optional_header() + pe32_offset + (pe32_plus() ? pe::kPe32PlusShift : 0);
  }
  std::uint64_t directory_entry(std::uint32_t index) const {
    return shifted_field(pe::kOptDataDirectories + pe::kDataDirectorySize * index);
  }
  // True when length bytes at offset lie inside the optional header its size declares.
  bool in_optional_header(std::uint64_t offset, std::uint64_t length) const {
    return offset >= optional_header() && offset + length <= optional_header_end();
  }

  std::uint64_t section_table() const { return optional_header_end(); }
  std::uint64_t section_table_end() const {
    return section_table() + pe::kSectionHeaderSize * section_count_;
  }
  std::uint64_t section_header(std::uint64_t index) const {
    return section_table() + pe::kSectionHeaderSize * index;
  }

 private:
  ByteReader bytes_;
  std::uint64_t file_size_ = 0;
  std::uint64_t e_lfanew_ = 0;
  std::uint16_t magic_ = 0;
  std::uint16_t section_count_ = 0;
  std::uint16_t optional_header_size_ = 0;
};

// The PE fields that signing touches; shared by the digest, the writer and the reader.
struct PeSigningLayout {
  std::uint64_t e_lfanew = 0;
  bool is_pe32_plus = false;
  std::uint64_t checksum_offset = 0;  // the optional header's CheckSum
  std::uint64_t cert_dir_offset = 0;  // the certificate table's data directory entry
  std::uint64_t file_length = 0;
  // The existing certificate table; 0 and 0 when there is no usable one (one that ends exactly
  // at the end of the file).
  std::uint32_t cert_table_offset = 0;
  std::uint32_t cert_table_size = 0;

  bool has_cert_table() const { return cert_table_size != 0; }
};

// The first 64 KiB, or e_lfanew + 176 bytes when the headers lie further in.
Result<Bytes> read_pe_signing_header(const LockedFile& file);
// Callers wrap failures in "解析 PE 头".
Result<PeSigningLayout> locate_pe_headers(ByteView header, std::uint64_t file_length);

// The structural checks a PE must pass before it is signed, on the head from read_signing_head.
Status check_pe_for_signing(ByteView head, std::uint64_t file_size);

}  // namespace tarvok
