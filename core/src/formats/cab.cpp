/*
 * Checks a cabinet's header and its optional signature area, finds the CFFOLDER table, and
 * computes the moved 32-bit fields for inserting a signature area into a cabinet that lacks one.
 * parse_cab_header works on the leading bytes alone. read_cab_folder_table reads more of the file
 * until the folder table is covered, then checks that it ends at coffFiles. grow_cab_fields takes
 * that table and header and shifts each offset by the reserve growth.
 */
#include "formats/cab.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {

Result<CabHeader> parse_cab_header(ByteView b, std::uint64_t file_size) {
  // Both the file and the bytes given must reach offset 44, past the fixed header and the reserve
  // size and magic fields.
  if (file_size < 44 || b.size() < 44)
    return fail(fmt::format("CAB 文件过短 ({} 字节)", file_size));
  const ByteReader r(b);
  if (b[0] != 'M' || b[1] != 'S' || b[2] != 'C' || b[3] != 'F') {
    return fail("不是 CAB 文件（缺少 MSCF 魔数）");
  }
  TRY_ASSIGN(const std::uint32_t reserved1, r.u32le(cab::kReserved1));
  if (reserved1 != 0) return fail(fmt::format("CAB reserved1 非 0: {:#010x}", reserved1));
  CabHeader h;
  h.file_size = file_size;
  TRY_ASSIGN(h.coff_files, r.u32le(cab::kFilesOffset));
  TRY_ASSIGN(h.flags, r.u16le(cab::kFlags));
  TRY_ASSIGN(h.folder_count, r.u16le(cab::kFolderCount));
  // A cut download still lists, but a signature written after it lands inside the cabinet.
  TRY_ASSIGN(const std::uint32_t cabinet_size, r.u32le(cab::kCabinetSize));
  if (cabinet_size > file_size) {
    return fail(
        fmt::format("CAB 文件不完整：头部声明 {} 字节，文件只有 {} 字节", cabinet_size, file_size));
  }
  // A cabinet that continues an earlier one is refused. The next-cabinet flag alone is allowed,
  // and cab_folder_table_start skips its names.
  if ((h.flags & kCabPrevCabinet) != 0) {
    return fail(fmt::format("不支持多卷 CAB (flags={:#06x})", h.flags));
  }
  if ((h.flags & kCabReservePresent) != 0) {
    // The header bytes must reach the end of the signature length field at offset 52.
    if (!r.has(0, cab::kSignatureLength + 4)) {
      return fail(fmt::format("CAB 头过短，读不到签名区 ({} 字节)", b.size()));
    }
    TRY_ASSIGN(const std::uint32_t reserve_sizes, r.u32le(cab::kReserveSizes));
    if (reserve_sizes != 20) return fail(fmt::format("CAB 附加头大小不是 20: {}", reserve_sizes));
    TRY_ASSIGN(const std::uint32_t magic, r.u32le(cab::kReserveMagic));
    if (magic != 0x00100000) return fail(fmt::format("CAB abReserve 魔数不对: {:#010x}", magic));
    TRY_ASSIGN(const std::uint32_t pos, r.u32le(cab::kSignatureOffset));
    TRY_ASSIGN(const std::uint32_t len, r.u32le(cab::kSignatureLength));
    // The signature area follows the cabinet's own data; one inside it would be written over it.
    if (!(pos < file_size && static_cast<std::uint64_t>(pos) + len == file_size) ||
        pos < cabinet_size) {
      // Example: in a 10000-byte file with cbCabinet 9000, sigpos 9000 with siglen 1000 passes.
      // sigpos 8990 fails because it lies inside the cabinet, and siglen 999 fails because the
      // area must end where the file ends.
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
    // Without a terminator, pos goes one past the bytes held. The table start then lies beyond
    // them, and read_cab_folder_table answers that by reading more.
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

Result<CabFolderTable> read_cab_folder_table(const LockedFile& file, Bytes head,
                                             const CabHeader& header) {
  const std::uint64_t size = file.length();
  const std::uint64_t base = header.has_reserve() ? cab::kHeaderWithReserve : cab::kFixedHeaderSize;
  CabFolderTable table;
  for (;;) {
    table.start = cab_folder_table_start(head, base, header.flags);
    // folder_count is 16-bit, so length is at most 8 × 65535; the next line saturates the end
    // rather than letting it wrap.
    const std::uint64_t length = cab::kFolderEntrySize * header.folder_count;
    table.end = table.start > UINT64_MAX - length ? UINT64_MAX : table.start + length;
    // The loop stops once the table fits in the bytes held or the whole file is held. Otherwise
    // the start is found again with the larger head, since the names before the table may also
    // have run past the first bytes.
    if (size <= head.size() || table.end <= head.size()) break;
    // Example: with a 4096-byte head, a table ending at 200000 and a 1000000-byte file, n =
    // min(max(69632, 200000), 1000000) = 200000.
    const std::uint64_t n = std::min(std::max(head.size() + 65536, table.end), size);
    TRY_ASSIGN(head, read_leading_bytes(file, n));
  }
  if (table.end > size) return fail("CAB 结构异常：CFFOLDER 越界");
  // The file list follows the folders; other verifiers read it where coffFiles says, so a
  // header that disagrees would be signed over other bytes than they read.
  if (table.end != header.coff_files) {
    return fail(fmt::format("CAB 结构异常：coffFiles ({}) 与 CFFOLDER 表的结尾 ({}) 不一致",
                            header.coff_files, table.end));
  }
  table.head = std::move(head);
  return table;
}

Result<CabGrownFields> grow_cab_fields(const CabFolderTable& table, const CabHeader& header,
                                       std::uint64_t area) {
  const std::uint64_t size = header.file_size;
  const std::uint64_t n = header.folder_count;
  // The folder table must leave at least one byte of data after it inside the file.
  if (size <= table.start || cab::kFolderEntrySize * n >= size - table.start) {
    return fail("CAB 结构异常：CFFOLDER 越界");
  }
  const ByteReader r(table.head);
  // Each moved field grows by kReserveGrowth (24), so a value above UINT32_MAX − 24 cannot hold
  // the new offset.
  const auto grown = [](std::uint32_t value) -> std::optional<std::uint32_t> {
    if (value > UINT32_MAX - cab::kReserveGrowth) return std::nullopt;
    return value + cab::kReserveGrowth;
  };
  const auto too_large = [](std::string_view field, std::uint32_t value) {
    return fail(fmt::format("CAB {} ({:#x}) 加上签名区的 {} 字节后超出 32 位，无法写入签名", field,
                            value, cab::kReserveGrowth));
  };
  CabGrownFields out;
  TRY_ASSIGN(const std::uint32_t cabinet_size, r.u32le(cab::kCabinetSize));
  TRY_ASSIGN(const std::uint32_t files_offset, r.u32le(cab::kFilesOffset));
  const auto new_cabinet_size = grown(cabinet_size);
  if (!new_cabinet_size) return too_large("cbCabinet", cabinet_size);
  const auto new_files_offset = grown(files_offset);
  if (!new_files_offset) return too_large("coffFiles", files_offset);
  out.cabinet_size = *new_cabinet_size;
  out.files_offset = *new_files_offset;
  for (std::uint64_t i = 0; i < n; ++i) {
    // table.head holds the whole table, as read_cab_folder_table made sure. coffCabStart is the
    // first field of each 8-byte entry.
    TRY_ASSIGN(const std::uint32_t start, r.u32le(table.start + cab::kFolderEntrySize * i));
    const auto moved = grown(start);
    if (!moved) return too_large(fmt::format("第 {} 个文件夹的 coffCabStart", i + 1), start);
    out.folder_starts.push_back(*moved);
  }
  // The signature lies after the moved data and ends where a 32-bit offset can still reach.
  if (size + cab::kReserveGrowth > UINT32_MAX || area > UINT32_MAX - size - cab::kReserveGrowth) {
    // Example: a 4294967000-byte file grows to 4294967024, which leaves room for at most 271 bytes
    // of signature area.
    return fail(fmt::format("CAB 文件 ({} 字节) 加上签名区和签名后超出 4 GiB，无法写入签名", size));
  }
  // The signature starts right after the file's data, once every byte behind the header has moved
  // 24 bytes.
  out.signature_offset = static_cast<std::uint32_t>(size + cab::kReserveGrowth);
  return out;
}

}  // namespace tarvok
