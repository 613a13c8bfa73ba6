/*
 * Builds the listing of an Inno Setup installer from its parsed tables. Each file entry becomes
 * one row, taking size, time and compression from its data entry when it has one, and a note
 * chosen by priority. Once all rows are in, the rows with data are counted by path, by data entry
 * and by both together to flag duplicates and shared data. The row bounds then cut the rows, and
 * the totals and counts in the warnings are taken only over the rows that remain. All of this is
 * charged to one account.
 */
#include "lister/inno_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "listing/row_bounds.hpp"

namespace tarvok::lister {
namespace {

using inno::EncryptionUse;
using inno::InnoCompression;
using inno::InnoDataEntry;
using inno::InnoFileEntry;
using listing::InstallerFile;
using listing::InstallerListing;
using listing::SizeKind;

constexpr std::string_view kEncryptedNote = "文件数据已加密，无法签名";
constexpr std::string_view kExternalNote = "脚本声明了外部源文件";
constexpr std::string_view kNoDataNote = "安装时生成或外部文件，安装包内没有对应数据";

// Only file types 1 and 2 get a note. A row with data shows it only when neither encryption nor an
// external source applies; a row without data shows it in place of the no-data note.
std::optional<std::string_view> type_note(std::uint8_t file_type) {
  if (file_type == 1) return "Inno Setup 在安装时生成卸载程序，安装包内没有这份数据。";
  if (file_type == 2) return "该组件由 Inno Setup 在安装时生成，安装包内没有这份数据。";
  return std::nullopt;
}

std::string_view compression_text(InnoCompression compression) {
  const std::string_view name = inno::compression_name(compression);
  // A compression with no name is shown as "Unknown".
  return name.empty() ? "Unknown" : name;
}

// "{app}\bin\x.exe" -> "bin/x.exe": the leading constant and one separator after it go.
std::string destination_path(const InnoFileEntry& file) {
  // An absent destination gives an empty path. A path that starts with '{' but has no '}' is kept
  // whole, and "{tmp}x" becomes "x".
  std::string path = file.destination.value_or("");
  if (!path.empty() && path.front() == '{') {
    const std::size_t close = path.find('}');
    if (close != std::string::npos) {
      path.erase(0, close + 1);
      if (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.erase(0, 1);
    }
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The warning when the installer's files are encrypted, and the name it gives.
std::optional<std::string_view> encryption_name(const inno::InnoSetupInfo& info) {
  const EncryptionUse use = info.encryption_use();
  // The header's setting decides first. When it says Unset or None, any data entry with nonzero
  // chunk encryption still marks the installer as encrypted.
  if (use != EncryptionUse::Unset && use != EncryptionUse::None)
    return inno::encryption_use_name(use);
  for (const InnoDataEntry& data : info.tables.data_entries)
    if (data.chunk_encryption != 0) return "Encrypted";
  return std::nullopt;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::uint32_t>& key) const {
    // Must agree with PairEqual: paths that PathEqual treats as equal have to hash alike, which is
    // why PathHash is used rather than std::hash.
    return listing::PathHash()(key.first) ^ (std::hash<std::uint32_t>()(key.second) << 1);
  }
};
struct PairEqual {
  bool operator()(const std::pair<std::string_view, std::uint32_t>& a,
                  const std::pair<std::string_view, std::uint32_t>& b) const {
    return a.second == b.second && listing::PathEqual()(a.first, b.first);
  }
};

// Solid when two distinct data entries name the same chunk. Counting data entries rather than
// file entries keeps a non-solid installer whose identical files share one entry non-solid.
bool is_solid(const inno::InnoEntryTables& tables) {
  std::set<std::uint32_t> used;
  // The set counts each data entry once, however many file entries use it. Out-of-range locations
  // are skipped.
  for (const InnoFileEntry& file : tables.files)
    if (file.location < tables.data_entries.size()) used.insert(file.location);
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::uint64_t> chunks;
  for (const std::uint32_t location : used) {
    const InnoDataEntry& data = tables.data_entries[location];
    // For example, two used data entries that both have first_slice 0, last_slice 0 and
    // chunk_offset 512 reach a count of 2 here, so the installer is solid.
    if (++chunks[{data.first_slice, data.last_slice, data.chunk_offset}] >= 2) return true;
  }
  return false;
}

}  // namespace

InstallerListing inno_listing(const inno::InnoSetupInfo& info, std::string source_path,
                              std::uint64_t source_size) {
  // A decode budget of 0: the Inno reader decodes nothing under it.
  listing::ListingAccount account(0);
  return inno_listing(info, account, std::move(source_path), source_size);
}

InstallerListing inno_listing(const inno::InnoSetupInfo& info, listing::ListingAccount& account,
                              std::string source_path, std::uint64_t source_size) {
  const auto& files = info.tables.files;
  const auto& data_entries = info.tables.data_entries;

  InstallerListing out;
  out.is_inno = true;
  out.format = std::string(listing::format_name(listing::InstallerFormat::Inno));
  out.version = info.version.display();
  out.compression = std::string(compression_text(info.header.compression));
  out.app_name = info.header.app_name;

  const auto encryption = encryption_name(info);
  const bool encrypted = encryption.has_value();
  if (encrypted)
    out.warnings.push_back(
        fmt::format("安装包启用了文件加密（{}）。文件名和大小仍可读取，但无法提取/签名内部文件。",
                    *encryption));

  std::uint64_t total = 0;
  std::uint64_t generated_count = 0;
  std::uint64_t no_data_count = 0;
  std::uint64_t external_count = 0;
  // The rows are held in what the tables left of a listing's memory.
  listing::AccountHold tables(account);
  (void)tables.grow_to(info.tables.held);
  listing::RowBounds bounds(account);

  // The loop stops once the bounds have no room. A row that admit refuses is simply left out, and
  // the loop goes on.
  for (std::uint64_t i = 0; i < files.size() && bounds.room(out.files.size()); ++i) {
    const InnoFileEntry& file = files[i];
    // The kNoData marker and any location past the data table both mean the row has no data.
    const bool has_data =
        file.location != InnoFileEntry::kNoData && file.location < data_entries.size();
    const bool external = file.has_source;

    InstallerFile row;
    row.id = fmt::format("outer:{}", i);
    row.source_index = i;
    const std::string destination = destination_path(file);
    row.path = listing::sanitize_listing_path(destination, i);
    row.kind = listing::file_kind_from_path(destination);

    const auto note = type_note(file.file_type);
    if (has_data) {
      const InnoDataEntry& data = data_entries[file.location];
      row.size = data.file_size;
      row.modified = listing::filetime_to_unix_ms(data.timestamp);
      row.compressed = data.chunk_compression != InnoCompression::Stored;
      row.size_kind = SizeKind::Exact;
      // Note priority is encryption, then an external source, then the file type's note.
      if (encrypted) {
        row.note = std::string(kEncryptedNote);
      } else if (external) {
        row.note = std::string(kExternalNote);
      } else if (note) {
        row.note = std::string(*note);
      }
    } else {
      row.size_kind = SizeKind::Unknown;
      row.note = std::string(note.value_or(kNoDataNote));
    }
    // An encrypted row keeps its exact size and time but cannot be extracted.
    row.extractable = has_data && !encrypted;
    if (bounds.admit(row)) out.files.push_back(std::move(row));
  }

  // The keys are views of the rows' paths, which no longer move.
  std::unordered_map<std::uint32_t, std::uint64_t> location_uses;
  std::unordered_map<std::string_view, std::uint64_t, listing::PathHash, listing::PathEqual>
      path_uses;
  std::unordered_map<std::pair<std::string_view, std::uint32_t>, std::uint64_t, PairHash, PairEqual>
      path_location_uses;
  location_uses.reserve(out.files.size());
  path_uses.reserve(out.files.size());
  path_location_uses.reserve(out.files.size());
  for (const InstallerFile& row : out.files) {
    const InnoFileEntry& file = files[row.source_index];
    // Rows without valid data take no part in any count, so they are never marked as duplicate or
    // shared.
    if (file.location == InnoFileEntry::kNoData || file.location >= data_entries.size()) continue;
    ++location_uses[file.location];
    ++path_uses[row.path];
    ++path_location_uses[{row.path, file.location}];
  }

  for (InstallerFile& row : out.files) {
    const InnoFileEntry& file = files[row.source_index];
    const std::string_view path = row.path;
    const bool data_shared =
        file.location != InnoFileEntry::kNoData && location_uses[file.location] >= 2;
    const auto uses = path_uses.find(path);
    const bool path_repeated = uses != path_uses.end() && uses->second >= 2;
    const std::uint64_t same_record =
        row.extractable ? path_location_uses[{path, file.location}] : 0;
    row.duplicate = same_record >= 2;
    // A row that is not extractable can still be marked shared, but the remarks below are given
    // only to extractable rows.
    row.shared = path_repeated || data_shared || row.duplicate;
    if (row.duplicate) {
      bounds.remark(
          row, fmt::format("与其他 {} 条记录完全相同（同一目标、同一数据），列表中只保留一条。",
                           same_record - 1));
    } else if (data_shared && row.extractable) {
      bounds.remark(row, "与其他条目共享同一份内嵌数据（同一源文件安装为多个目标名）。");
    } else if (path_repeated && row.extractable) {
      bounds.remark(row, "目标路径与其他记录重复。");
    }
  }
  // Must follow the remarks, which take text from the same bound, and must come before the counts
  // below.
  bounds.fit(out.files);

  // Counted over the rows shown: the text bound may have cut some after their remarks.
  for (const InstallerFile& row : out.files) {
    const InnoFileEntry& file = files[row.source_index];
    if (file.file_type != 0) ++generated_count;
    if (file.has_source) ++external_count;
    if (file.location != InnoFileEntry::kNoData && file.location < data_entries.size()) {
      // Saturates so that a crafted installer's sizes cannot wrap the total.
      total = listing::saturating_add(total, row.size);
    } else {
      ++no_data_count;
    }
  }

  if (no_data_count > 0) {
    out.warnings.push_back(
        generated_count > 0
            ? fmt::format("{} 个文件项没有内嵌数据，其中 {} 个是安装时生成的（例如卸载程序）。",
                          no_data_count, generated_count)
            : fmt::format("{} 个文件项没有内嵌数据（安装时生成或外部文件）。", no_data_count));
  }
  if (external_count > 0)
    out.warnings.push_back(fmt::format("{} 个文件项声明为外部源文件。", external_count));
  // Checked against the tables, not the rows: when rows exist but the bounds admitted none, this
  // warning is not given.
  if (files.empty()) out.warnings.push_back("安装包中没有记录任何文件。");
  bounds.add_warnings(out.warnings, account, info.tables.short_of_memory);

  // Judged over every file entry in the tables, not only the rows shown.
  out.solid = is_solid(info.tables);
  out.file_count = out.files.size();
  out.total_size = total;
  // A total of 0 is reported as Unknown, even when every shown file really is empty.
  out.total_size_kind = total == 0 ? SizeKind::Unknown : SizeKind::Exact;
  out.source_path = std::move(source_path);
  out.source_size = source_size;
  return out;
}

}  // namespace tarvok::lister
