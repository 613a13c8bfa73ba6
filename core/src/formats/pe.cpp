#include "formats/pe.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/le.hpp"
#include "formats/pe_image.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {

Result<Bytes> read_pe_signing_header(const LockedFile& file) {
  const std::uint64_t length = file.length();
  TRY_ASSIGN(Bytes bytes, read_leading_bytes(file, std::min<std::uint64_t>(length, 65536)));
  if (bytes.size() < 64) return fail("PE 文件过短");
  const std::uint64_t e = le::u32(bytes, 60);
  if (bytes.size() < e + 176 && length >= e + 176) {
    if (e > 16 * 1024 * 1024) return fail(fmt::format("PE e_lfanew 过大: {:#x}", e));
    TRY_ASSIGN(bytes, read_leading_bytes(file, e + 176));
  }
  return bytes;
}

Result<PeSigningLayout> locate_pe_headers(ByteView b, std::uint64_t file_length) {
  if (file_length < 64 || b.size() < 64)
    return fail(fmt::format("PE 文件过短 ({} 字节)", file_length));
  const std::uint64_t e = le::u32(b, 60);
  if (e < 44 || file_length < e + 176 || b.size() < e + 176) {
    return fail(fmt::format("e_lfanew 非法: {}", e));
  }
  PeSigningLayout layout;
  layout.e_lfanew = e;
  layout.file_length = file_length;
  const std::uint16_t magic = le::u16(b, e + 24);
  if (magic == 0x20B) {
    layout.is_pe32_plus = true;
  } else if (magic != 0x10B) {
    return fail(fmt::format("未知的 OptionalHeader.Magic: {:#06x}", magic));
  }
  const std::uint64_t g = layout.is_pe32_plus ? e + 16 : e;
  const std::uint32_t rva_count = le::u32(b, g + 116);
  if (rva_count <= 4) {
    return fail(fmt::format("PE 没有证书表数据目录项 (NumberOfRvaAndSizes={})", rva_count));
  }
  layout.checksum_offset = e + 88;
  layout.cert_dir_offset = g + 152;
  // The digest skips, and the writer overwrites, these fields: they must lie inside the optional
  // header, not in the section table behind a short one.
  const std::uint64_t opt_size = le::u16(b, e + 20);
  if (e + 24 + opt_size < layout.cert_dir_offset + 8) {
    return fail(fmt::format("PE OptionalHeader 过短，容不下证书表数据目录项 ({:#x})", opt_size));
  }
  const std::uint32_t off = le::u32(b, g + 152);
  const std::uint32_t size = le::u32(b, g + 156);
  if (off != 0 && size != 0 && off < file_length &&
      static_cast<std::uint64_t>(off) + size == file_length) {
    layout.cert_table_offset = off;
    layout.cert_table_size = size;
  }
  return layout;
}

namespace {

Status check_pe(ByteView head, std::uint64_t size) {
  if (head.size() < 64 || size < 64) return fail(fmt::format("PE 文件过短 ({} 字节)", size));
  const std::uint64_t e = le::u32(head, 60);
  const std::uint64_t opt = e + 24;
  if (size < opt || head.size() < opt || head[e] != 'P' || head[e + 1] != 'E' || head[e + 2] != 0 ||
      head[e + 3] != 0) {
    return fail("不是合法的 PE 文件");
  }
  const std::uint64_t soh = le::u16(head, e + 20);
  const std::uint64_t nsec = le::u16(head, e + 6);
  if (size < opt + soh) return fail("PE OptionalHeader 越界");
  if (head.size() < opt + soh) return fail("PE 头未完整读取");
  if (soh < 64) return fail(fmt::format("PE OptionalHeader 过短 ({:#x})", soh));
  if (nsec == 0) return fail("PE 没有节表");
  const std::uint16_t magic = le::u16(head, opt);
  if (magic != 0x10B && magic != 0x20B) {
    return fail(fmt::format("未知的 OptionalHeader.Magic: {:#06x}", magic));
  }
  const std::uint64_t size_of_headers = le::u32(head, opt + 60);
  if (size_of_headers > size) {
    return fail(fmt::format("PE SizeOfHeaders ({:#x}) 超过文件大小", size_of_headers));
  }
  const std::uint64_t end = opt + soh + 40 * nsec;
  if (size < end) {
    return fail(fmt::format("PE 节表越界（结束于 {:#x}，文件 {:#x} 字节）", end, size));
  }
  if (head.size() < end) return fail("PE 节表未完整读取");
  if (end > size_of_headers) {
    return fail(fmt::format("PE 格式错误：节表结束于 {:#x}，超出 SizeOfHeaders ({:#x})", end,
                            size_of_headers));
  }
  for (std::uint64_t i = 0; i < nsec; ++i) {
    const std::uint64_t h = opt + soh + 40 * i;
    const std::uint64_t rsize = le::u32(head, h + 16);
    const std::uint64_t raw = le::u32(head, h + 20);
    if (rsize == 0) continue;
    const std::string name = section_display_name(head.subspan(h, 8));
    if (raw < end) {
      return fail(
          fmt::format("PE 格式错误：节 {} 的原始数据起始 {:#x} 与节表（到 {:#x}）重叠，Windows "
                      "无法为这种镜像签名",
                      name, raw, end));
    }
    if (raw + rsize > size) {
      return fail(
          fmt::format("PE 格式错误：节 {} 的原始数据越界（{:#x} + {:#x}）", name, raw, rsize));
    }
  }
  const std::uint64_t t = magic == 0x20B ? 16 : 0;
  if (soh < t + 96 || le::u32(head, opt + t + 92) < 5 || soh < t + 136) return {};
  const std::uint64_t off = le::u32(head, opt + t + 128);
  const std::uint64_t len = le::u32(head, opt + t + 132);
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
  if (off + len != size) {
    return fail(fmt::format(
        "PE 格式错误：证书表必须紧贴文件末尾（offset={:#x}, size={:#x}, 文件 {:#x} 字节）", off,
        len, size));
  }
  for (std::uint64_t i = 0; i < nsec; ++i) {
    const std::uint64_t h = opt + soh + 40 * i;
    const std::uint64_t rsize = le::u32(head, h + 16);
    const std::uint64_t raw = le::u32(head, h + 20);
    if (rsize != 0 && raw + rsize > off) {
      return fail(
          fmt::format("PE 格式错误：证书表（offset={:#x}）与节 {} "
                      "的原始数据（{:#x}..{:#x}）重叠，Windows 无法识别该签名",
                      off, section_display_name(head.subspan(h, 8)), raw, raw + rsize));
    }
  }
  return {};
}

}  // namespace

Status check_pe_for_signing(ByteView head, std::uint64_t file_size) {
  return with_context(check_pe(head, file_size), "PE 格式校验未通过，已终止签名");
}

Result<CabHeader> parse_cab_header(ByteView b, std::uint64_t file_size) {
  if (file_size < 44 || b.size() < 44)
    return fail(fmt::format("CAB 文件过短 ({} 字节)", file_size));
  if (b[0] != 'M' || b[1] != 'S' || b[2] != 'C' || b[3] != 'F') {
    return fail("不是 CAB 文件（缺少 MSCF 魔数）");
  }
  const std::uint32_t reserved1 = le::u32(b, 4);
  if (reserved1 != 0) return fail(fmt::format("CAB reserved1 非 0: {:#010x}", reserved1));
  CabHeader h;
  h.file_size = file_size;
  h.coff_files = le::u32(b, 16);
  h.flags = le::u16(b, 30);
  h.folder_count = le::u16(b, 26);
  if ((h.flags & kCabPrevCabinet) != 0) {
    return fail(fmt::format("不支持多卷 CAB (flags={:#06x})", h.flags));
  }
  if ((h.flags & kCabReservePresent) != 0) {
    if (b.size() < 52) return fail(fmt::format("CAB 头过短，读不到签名区 ({} 字节)", b.size()));
    const std::uint32_t reserve_sizes = le::u32(b, 36);
    if (reserve_sizes != 20) return fail(fmt::format("CAB 附加头大小不是 20: {}", reserve_sizes));
    const std::uint32_t magic = le::u32(b, 40);
    if (magic != 0x00100000) return fail(fmt::format("CAB abReserve 魔数不对: {:#010x}", magic));
    const std::uint32_t pos = le::u32(b, 44);
    const std::uint32_t len = le::u32(b, 48);
    if (!(pos < file_size && static_cast<std::uint64_t>(pos) + len == file_size)) {
      return fail(
          fmt::format("CAB 签名位置非法: sigpos={} siglen={} filesize={}", pos, len, file_size));
    }
    h.signature_offset = pos;
    h.signature_length = len;
  }
  return h;
}

std::uint64_t cab_folder_table_start(ByteView b, std::uint64_t base, std::uint16_t flags) {
  std::uint64_t pos = base;
  auto skip_string = [&] {
    while (pos < b.size() && b[pos] != 0) ++pos;
    pos = pos < b.size() ? pos + 1 : b.size() + 1;
  };
  if ((flags & kCabPrevCabinet) != 0) {
    skip_string();
    skip_string();
  }
  if ((flags & kCabNextCabinet) != 0) {
    skip_string();
    skip_string();
  }
  return pos;
}

}  // namespace tarvok
