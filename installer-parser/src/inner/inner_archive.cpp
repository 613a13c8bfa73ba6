#include "inner/inner_archive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "inner/sevenzip_reader.hpp"
#include "inner/zip_reader.hpp"
#include "nsis/file_data.hpp"

namespace tarvok::inner {
namespace {

bool starts_with(ByteView head, std::initializer_list<std::uint8_t> prefix) {
  return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin());
}

Result<InnerMembers> seven_zip_members(ByteView bytes, std::uint64_t max_entries) {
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

Result<InnerMembers> zip_members(ByteView bytes, std::uint64_t max_entries) {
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

// The archive's bytes: a compressed block of a non-solid installer is decompressed under the
// budget; everything else is used in place.
Result<ByteView> archive_bytes(const nsis::NsisArchive& archive, std::uint32_t data_offset,
                               Bytes& holder) {
  const auto length = nsis::file_data_length(archive, data_offset);
  if (!archive.solid && length && length->compressed) {
    auto data = nsis::read_file_data(archive, data_offset);
    if (!data) return fail(fmt::format("解压失败：{}", data.error().text()));
    holder = std::move(*data);
    return ByteView(holder);
  }
  return nsis::file_data(archive, data_offset).value_or(ByteView{});
}

listing::InstallerFile member_row(std::uint64_t ordinal, const InnerMember& member) {
  listing::InstallerFile row;
  row.id = fmt::format("nested:{}:{}", ordinal, member.position);
  row.path = listing::sanitize_listing_path(member.name, member.position);
  row.kind = listing::file_kind_from_path(member.name);
  row.size = member.size;
  row.compressed = member.packed_size < member.size;
  row.size_kind = listing::SizeKind::Exact;
  row.extractable = true;
  row.source_index = member.position;
  return row;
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
  if (bytes.empty()) return fail("内层归档为空。");
  switch (sniff_inner_archive(bytes)) {
    case InnerArchiveKind::SevenZip:
      return seven_zip_members(bytes, max_entries);
    case InnerArchiveKind::Zip:
      return zip_members(bytes, max_entries);
    case InnerArchiveKind::Neither:
      break;
  }
  return fail("内层归档不是受支持的格式（目前支持 7z / zip）。");
}

void list_inner_archive(const nsis::NsisArchive& archive, std::uint64_t ordinal,
                        std::string_view display_path, std::uint32_t data_offset,
                        std::vector<listing::InstallerFile>& nested,
                        std::vector<std::string>& warnings) {
  Bytes holder;
  const auto members = [&]() -> Result<InnerMembers> {
    TRY_ASSIGN(const ByteView bytes, archive_bytes(archive, data_offset, holder));
    return list_archive_members(bytes);
  }();
  if (!members) {
    warnings.push_back(
        fmt::format("内层归档 {} 解析失败：{}", display_path, members.error().text()));
    return;
  }
  if (members->read < members->entries) {
    warnings.push_back(fmt::format(
        "内层归档 {} 含 {} 个条目，超过单个归档 {} 个的上限，只列出前 {} 个条目中的文件。",
        display_path, members->entries, kMaxInnerEntries, members->read));
  }
  for (const InnerMember& member : members->members) nested.push_back(member_row(ordinal, member));
}

}  // namespace tarvok::inner
