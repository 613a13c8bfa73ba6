#include "inner/inner_archive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "inner/sevenzip_reader.hpp"
#include "inner/zip_reader.hpp"

namespace tarvok::inner {
namespace {

bool starts_with(ByteView head, std::initializer_list<std::uint8_t> prefix) {
  return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin());
}

Result<InnerMembers> seven_zip_members(const ArchiveWindow& bytes, std::uint64_t max_entries) {
  auto read = read_7z_entries(bytes, max_entries);
  if (!read) return fail(fmt::format("7z 解析失败（可能已加密）：{}", read.error().text()));
  InnerMembers out;
  out.entries = read->declared;
  out.read = read->entries.size();
  for (std::size_t i = 0; i < read->entries.size(); ++i) {
    SevenZipEntry& entry = read->entries[i];
    if (entry.is_dir || entry.is_anti) continue;
    out.members.push_back({std::move(entry.name), i, entry.size, entry.packed_size});
  }
  return out;
}

Result<InnerMembers> zip_members(const ArchiveWindow& bytes, std::uint64_t max_entries) {
  auto archive = ZipArchive::open(bytes, max_entries);
  if (!archive) {
    return fail(fmt::format("zip 解析失败（可能已加密）：{}", archive.error().text()));
  }
  InnerMembers out;
  out.entries = archive->declared_count();
  out.read = archive->entry_count();
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) return fail(fmt::format("读取内层 zip 条目 #{} 失败：{}", i, entry.error().text()));
    const Bytes& raw = entry->raw_name;
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
    out.members.push_back({std::move(entry->name), i, entry->size, entry->compressed_size});
  }
  return out;
}

}  // namespace

InnerArchiveKind sniff_inner_archive(ByteView head) {
  if (starts_with(head, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})) return InnerArchiveKind::SevenZip;
  if (starts_with(head, {'P', 'K', 3, 4}) || starts_with(head, {'P', 'K', 5, 6}) ||
      starts_with(head, {'P', 'K', 7, 8})) {
    return InnerArchiveKind::Zip;
  }
  return InnerArchiveKind::Neither;
}

Result<InnerMembers> list_archive_members(ByteView bytes, std::uint64_t max_entries) {
  return list_archive_members(ArchiveWindow::whole(bytes), max_entries);
}

Result<InnerMembers> list_archive_members(const ArchiveWindow& bytes, std::uint64_t max_entries) {
  if (bytes.size == 0) return fail("内层归档为空。");
  switch (sniff_inner_archive(bytes.head)) {
    case InnerArchiveKind::SevenZip:
      return seven_zip_members(bytes, max_entries);
    case InnerArchiveKind::Zip:
      return zip_members(bytes, max_entries);
    case InnerArchiveKind::Neither:
      break;
  }
  return fail("内层归档不是受支持的格式（目前支持 7z / zip）。");
}

}  // namespace tarvok::inner
