/*
 * Validates PE headers for signing and finds the fields that signing rewrites. PeHeaders::parse is
 * the shared first step: it checks the DOS header, the "PE\0\0" signature and the optional header
 * magic. locate_pe_headers builds on it to give the CheckSum and certificate-directory offsets,
 * plus any certificate table that ends at end of file. check_pe walks the header sizes, every
 * section's raw data and the certificate directory, and stops at the first inconsistency. All
 * offsets are 64-bit sums of 32-bit fields, so they cannot wrap.
 */
#include "formats/pe.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "formats/pe_image.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

// The end of the PE32+ certificate directory entry, past e_lfanew: the most the signing fields
// need.
constexpr std::uint64_t kSigningHeaderSpan =
    pe::kOptionalHeader + pe::kOptDataDirectories + pe::kPe32PlusShift +
    pe::kDataDirectorySize * (pe::kCertificateDirectory + 1);
// 24 + 96 + 16 + 8 × 5 = 176: the PE32+ layout, the larger one, through the end of directory entry
// 4.
static_assert(kSigningHeaderSpan == 176);

// e_lfanew below this would put the signature inside the DOS header's own fields.
constexpr std::uint64_t kMinLfanew = 44;

// The value is widened to 64 bits here, so every e + constant sum in the callers cannot overflow.
Result<std::uint64_t> lfanew(const ByteReader& r) {
  TRY_ASSIGN(const std::uint32_t e, r.u32le(pe::kDosLfanew));
  return std::uint64_t{e};
}

}  // namespace

Result<PeHeaders> PeHeaders::parse(ByteView head, std::uint64_t file_size) {
  const ByteReader r(head);
  if (head.size() < pe::kDosHeaderSize || file_size < pe::kDosHeaderSize) {
    return fail(fmt::format("PE 文件过短 ({} 字节)", file_size));
  }
  PeHeaders h;
  h.bytes_ = r;
  h.file_size_ = file_size;
  TRY_ASSIGN(h.e_lfanew_, lfanew(r));
  const std::uint64_t e = h.e_lfanew_;
  const auto signature = r.bytes(e, 4);
  static constexpr std::uint8_t kSignature[4] = {'P', 'E', 0, 0};
  // The checks go in order: the "MZ" bytes, the file reaching the end of the COFF header, the head
  // holding those 24 bytes, and the signature bytes themselves. The magic is read only after all
  // of them pass.
  if (head[0] != 'M' || head[1] != 'Z' || file_size < e + pe::kOptionalHeader ||
      !r.has(e, pe::kOptionalHeader) || !signature ||
      !std::equal(signature->begin(), signature->end(), kSignature)) {
    return fail("不是合法的 PE 文件");
  }
  TRY_ASSIGN(h.section_count_, r.u16le(e + pe::kCoffSectionCount));
  TRY_ASSIGN(h.optional_header_size_, r.u16le(e + pe::kCoffOptionalHeaderSize));
  // The magic lies just past the COFF header, which parse does not otherwise require to be in
  // head. A head that stops right there gives the incomplete-read error.
  auto magic = r.u16le(h.optional_header() + pe::kOptMagic);
  if (!magic) return fail("PE 头未完整读取");
  if (*magic != pe::kMagicPe32 && *magic != pe::kMagicPe32Plus) {
    return fail(fmt::format("未知的 OptionalHeader.Magic: {:#06x}", *magic));
  }
  h.magic_ = *magic;
  return h;
}

Result<Bytes> read_pe_signing_header(const LockedFile& file) {
  const std::uint64_t length = file.length();
  TRY_ASSIGN(Bytes bytes, read_leading_bytes(file, std::min<std::uint64_t>(length, 65536)));
  if (bytes.size() < pe::kDosHeaderSize) return fail("PE 文件过短");
  TRY_ASSIGN(const std::uint64_t e, lfanew(ByteReader(bytes)));
  // The head is grown only when the file itself is long enough. A file shorter than e + 176 comes
  // back short, and locate_pe_headers then rejects it.
  if (bytes.size() < e + kSigningHeaderSpan && length >= e + kSigningHeaderSpan) {
    if (e > 16 * 1024 * 1024) return fail(fmt::format("PE e_lfanew 过大: {:#x}", e));
    TRY_ASSIGN(bytes, read_leading_bytes(file, e + kSigningHeaderSpan));
  }
  return bytes;
}

Result<PeSigningLayout> locate_pe_headers(ByteView b, std::uint64_t file_length) {
  if (file_length < pe::kDosHeaderSize || b.size() < pe::kDosHeaderSize)
    return fail(fmt::format("PE 文件过短 ({} 字节)", file_length));
  TRY_ASSIGN(const std::uint64_t e, lfanew(ByteReader(b)));
  // These bounds make every later read up to the end of the certificate entry succeed, in either
  // PE32 or PE32+ layout.
  if (e < kMinLfanew || file_length < e + kSigningHeaderSpan || b.size() < e + kSigningHeaderSpan) {
    return fail(fmt::format("e_lfanew 非法: {}", e));
  }
  TRY_ASSIGN(const PeHeaders h, PeHeaders::parse(b, file_length));
  const ByteReader& r = h.bytes();
  PeSigningLayout layout;
  layout.e_lfanew = e;
  layout.file_length = file_length;
  layout.is_pe32_plus = h.pe32_plus();
  TRY_ASSIGN(const std::uint32_t rva_count, r.u32le(h.shifted_field(pe::kOptRvaCount)));
  // The certificate directory is entry 4, so at least five entries must be declared.
  if (rva_count <= pe::kCertificateDirectory) {
    return fail(fmt::format("PE 没有证书表数据目录项 (NumberOfRvaAndSizes={})", rva_count));
  }
  // CheckSum is not shifted: it lies before the PE32+ wide fields.
  layout.checksum_offset = h.optional_field(pe::kOptCheckSum);
  layout.cert_dir_offset = h.directory_entry(pe::kCertificateDirectory);
  // The digest skips, and the writer overwrites, these fields: they must lie inside the optional
  // header, not in the section table behind a short one.
  if (!h.in_optional_header(layout.cert_dir_offset, pe::kDataDirectorySize)) {
    return fail(fmt::format("PE OptionalHeader 过短，容不下证书表数据目录项 ({:#x})",
                            h.optional_header_size()));
  }
  TRY_ASSIGN(const std::uint32_t off, r.u32le(layout.cert_dir_offset));
  TRY_ASSIGN(const std::uint32_t size, r.u32le(layout.cert_dir_offset + 4));
  // A table is kept only when it ends exactly at end of file. For example, with a file of 10000
  // bytes, off 9000 and size 1000 give a table, but size 900 leaves both fields 0, so
  // has_cert_table() is false.
  if (off != 0 && size != 0 && off < file_length &&
      static_cast<std::uint64_t>(off) + size == file_length) {
    layout.cert_table_offset = off;
    layout.cert_table_size = size;
  }
  return layout;
}

namespace {

struct RawSection {
  std::string name;
  std::uint64_t raw_offset = 0;
  std::uint64_t raw_size = 0;
};

// The reads fail when the section header lies past the bytes held, so a truncated table is an
// error and not garbage.
Result<RawSection> raw_section(const PeHeaders& h, std::uint64_t index) {
  const ByteReader& r = h.bytes();
  const std::uint64_t at = h.section_header(index);
  TRY_ASSIGN(const std::uint32_t raw_size, r.u32le(at + pe::kSectionRawSize));
  TRY_ASSIGN(const std::uint32_t raw_offset, r.u32le(at + pe::kSectionRawPointer));
  TRY_ASSIGN(const ByteView name, r.bytes(at, pe::kSectionNameSize));
  return RawSection{section_display_name(name), raw_offset, raw_size};
}

Status check_pe(ByteView head, std::uint64_t size) {
  TRY_ASSIGN(const PeHeaders h, PeHeaders::parse(head, size));
  const ByteReader& r = h.bytes();
  const std::uint64_t soh = h.optional_header_size();
  const std::uint64_t nsec = h.section_count();
  if (size < h.optional_header_end()) return fail("PE OptionalHeader 越界");
  if (head.size() < h.optional_header_end()) return fail("PE 头未完整读取");
  // At 64 bytes the optional header reaches the end of SizeOfHeaders, at offset 60 plus 4, so the
  // read of SizeOfHeaders below stays inside it.
  if (soh < 64) return fail(fmt::format("PE OptionalHeader 过短 ({:#x})", soh));
  if (nsec == 0) return fail("PE 没有节表");
  TRY_ASSIGN(const std::uint64_t size_of_headers, r.u32le(h.optional_field(pe::kOptSizeOfHeaders)));
  if (size_of_headers > size) {
    return fail(fmt::format("PE SizeOfHeaders ({:#x}) 超过文件大小", size_of_headers));
  }
  const std::uint64_t end = h.section_table_end();
  if (size < end) {
    return fail(fmt::format("PE 节表越界（结束于 {:#x}，文件 {:#x} 字节）", end, size));
  }
  if (head.size() < end) return fail("PE 节表未完整读取");
  // The section table must end within the headers region that SizeOfHeaders declares.
  if (end > size_of_headers) {
    return fail(fmt::format("PE 格式错误：节表结束于 {:#x}，超出 SizeOfHeaders ({:#x})", end,
                            size_of_headers));
  }
  for (std::uint64_t i = 0; i < nsec; ++i) {
    TRY_ASSIGN(const RawSection s, raw_section(h, i));
    // Sections without raw data occupy no file bytes and are skipped. The others must start at or
    // after the end of the section table.
    if (s.raw_size == 0) continue;
    if (s.raw_offset < end) {
      return fail(
          fmt::format("PE 格式错误：节 {} 的原始数据起始 {:#x} 与节表（到 {:#x}）重叠，Windows "
                      "无法为这种镜像签名",
                      s.name, s.raw_offset, end));
    }
    // The sum cannot wrap, because both values come from 32-bit fields held in 64 bits.
    if (s.raw_offset + s.raw_size > size) {
      return fail(fmt::format("PE 格式错误：节 {} 的原始数据越界（{:#x} + {:#x}）", s.name,
                              s.raw_offset, s.raw_size));
    }
  }
  // Without room for the certificate entry, or with too few entries, there is no table to check.
  const std::uint64_t rva_count_at = h.shifted_field(pe::kOptRvaCount);
  const std::uint64_t entry = h.directory_entry(pe::kCertificateDirectory);
  if (!h.in_optional_header(rva_count_at, 4)) return {};
  TRY_ASSIGN(const std::uint32_t rva_count, r.u32le(rva_count_at));
  if (rva_count <= pe::kCertificateDirectory || !h.in_optional_header(entry, 8)) return {};
  TRY_ASSIGN(const std::uint64_t off, r.u32le(entry));
  TRY_ASSIGN(const std::uint64_t len, r.u32le(entry + 4));
  // Both fields zero means the file is unsigned, which passes. Exactly one of them zero is
  // rejected.
  if (off == 0 && len == 0) return {};
  if (off == 0 || len == 0) {
    return fail(
        fmt::format("PE 格式错误：证书表位置/大小非法（offset={:#x}, size={:#x}）", off, len));
  }
  if (off % 8 != 0) return fail(fmt::format("PE 格式错误：证书表起始 {:#x} 未按 8 字节对齐", off));
  if (off < size_of_headers) {
    return fail(fmt::format("PE 格式错误：证书表起始 {:#x} 落在头部区域（SizeOfHeaders={:#x}）",
                            off, size_of_headers));
  }
  // Together with the alignment check and the headers check, the table must lie after the headers
  // and occupy the file's final bytes.
  if (off + len != size) {
    return fail(fmt::format(
        "PE 格式错误：证书表必须紧贴文件末尾（offset={:#x}, size={:#x}, 文件 {:#x} 字节）", off,
        len, size));
  }
  for (std::uint64_t i = 0; i < nsec; ++i) {
    TRY_ASSIGN(const RawSection s, raw_section(h, i));
    // A section may end exactly at off, but not one byte past it.
    if (s.raw_size != 0 && s.raw_offset + s.raw_size > off) {
      return fail(
          fmt::format("PE 格式错误：证书表（offset={:#x}）与节 {} "
                      "的原始数据（{:#x}..{:#x}）重叠，Windows 无法识别该签名",
                      off, s.name, s.raw_offset, s.raw_offset + s.raw_size));
    }
  }
  return {};
}

}  // namespace

Status check_pe_for_signing(ByteView head, std::uint64_t file_size) {
  // Every failure from check_pe keeps its own message and gains this outer context.
  return with_context(check_pe(head, file_size), "PE 格式校验未通过，已终止签名");
}

}  // namespace tarvok
