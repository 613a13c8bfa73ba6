/*
 * Builds each Error the NSIS reader returns, with an English message formatted by fmt. Some also
 * attach structured payloads through `with`. header_too_long carries a HeaderBound and a
 * ListingBound. checksum_mismatch, no_room_for_checksum and header_length_mismatch each carry a
 * DataDamage whose text is in the user's words. Callers can therefore tell bounds and damage apart
 * from other failures without parsing the messages.
 */
#include "nsis/errors.hpp"

#include <fmt/format.h>

#include "listing/account.hpp"

namespace tarvok::nsis {

Error pe_error(std::string_view message) {
  return Error(fmt::format("PE parsing error: {}", message));
}
// Hexadecimal values are printed upper-case and zero-padded: four digits for this magic and eight
// for the 32-bit words below.
Error not_pe32(std::uint16_t magic) {
  return Error(fmt::format("not a PE32 file (optional header magic: 0x{:04X})", magic));
}
Error truncated(std::string_view what, std::uint64_t expected, std::uint64_t got) {
  return Error(fmt::format("{}: expected at least {} bytes, got {}", what, expected, got));
}
Error no_overlay() {
  return Error("no PE overlay found after the last section");
}
Error no_signature() {
  return Error("no usable NSIS signature found in the PE overlay");
}
Error invalid_flags(std::uint32_t flags) {
  return Error(fmt::format("invalid FirstHeader flags: 0x{:08X}", flags));
}
Error decompression_failed(std::string_view method, std::string_view message) {
  return Error(fmt::format("{} decompression failed: {}", method, message));
}
Error no_method_succeeded() {
  return Error("none of the supported compression methods succeeded");
}
Error output_limit(std::uint64_t limit) {
  return Error(fmt::format("decompressed output exceeds limit of {} bytes", limit));
}
// The text shows the limit in whole MiB by shifting out twenty bits, so kMaxHeaderLength (64 <<
// 20) prints as 64. A limit that is not a whole number of MiB is rounded down in the text, while
// HeaderBound keeps the exact byte count.
Error header_too_long(std::uint64_t declared, std::uint64_t limit) {
  return Error(fmt::format("the installer header declares {} bytes, more than the limit of {} MiB",
                           declared, limit >> 20))
      .with(HeaderBound{declared, limit})
      .with(listing::ListingBound{fmt::format("列表读取安装包头部的 {} MiB 上限", limit >> 20)});
}
Error checksum_mismatch(std::uint32_t stored, std::uint32_t computed) {
  return Error(fmt::format("installer data checksum mismatch: stored 0x{:08X}, computed 0x{:08X}",
                           stored, computed))
      .with(DataDamage{"安装数据的校验和（CRC32）与安装包记录的不符"});
}
std::string data_cut_text(std::uint64_t end, std::uint64_t file_size) {
  return fmt::format("安装数据应到第 {} 字节结束，文件只有 {} 字节", end, file_size);
}
// The length is signed, so a negative declared length is printed with its sign.
Error no_room_for_checksum(std::int32_t archive_length) {
  return Error(fmt::format("installer data of {} bytes leaves no room for its checksum",
                           archive_length))
      .with(DataDamage{
          fmt::format("首部记录的安装数据只有 {} 字节，容不下其校验和", archive_length)});
}
// Appends a suffix to the data_cut_text wording, so both texts begin the same way.
DataDamage data_cut_damage(std::uint64_t end, std::uint64_t file_size) {
  return DataDamage{data_cut_text(end, file_size) + "，已被截短"};
}
Error header_length_mismatch(std::uint64_t declared, std::uint64_t decoded) {
  // When the decoded count exceeds the declared one, the message and its damage text name only the
  // declared count, not `decoded`.
  if (decoded > declared) {
    return Error(fmt::format("installer header decodes to more than the {} bytes it declares",
                             declared))
        .with(DataDamage{fmt::format("安装包头部解压后超过首部声明的 {} 字节", declared)});
  }
  return Error(fmt::format("installer header decodes to {} bytes, not the {} bytes it declares",
                           decoded, declared))
      .with(DataDamage{
          fmt::format("安装包头部解压后为 {} 字节，与首部声明的 {} 字节不符", decoded, declared)});
}
Error block_out_of_range(std::string_view block, std::uint32_t offset) {
  return Error(fmt::format("block {}: offset 0x{:08X} is out of range", block, offset));
}
Error bad_magic(std::uint32_t got) {
  return Error(fmt::format("bad magic: expected 0x{:08X}, got 0x{:08X}", 0xDEADBEEFu, got));
}
Error string_offset(std::uint32_t offset) {
  return Error(fmt::format("string table offset 0x{:08X} is out of range", offset));
}

}  // namespace tarvok::nsis
