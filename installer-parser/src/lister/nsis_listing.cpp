#include "lister/nsis_listing.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/text.hpp"
#include "lister/inner_capture.hpp"
#include "nsis/file_data.hpp"

namespace tarvok::lister {
namespace {

using listing::InstallerFile;
using listing::SizeKind;
using nsis::NsisExtraction;
using nsis::NsisFileRecord;

constexpr std::string_view kInstallRootNote = "运行时路径（安装时变量），按安装根目录处理。";
constexpr std::string_view kRelativeNote = "运行时路径（安装时变量），按相对路径处理。";
constexpr std::string_view kNoTargetNote = "安装脚本未提供目标路径。";
constexpr std::string_view kSamePathRemark = "目标路径与其他记录重复。";
constexpr std::uint32_t kNoTimeWord = 0xFFFFFFFF;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A missing parameter counts as 0.
std::uint32_t parameter(const Bytes& entry, std::size_t index) {
  return ByteReader(entry).u32le(4 + 4 * index).value_or(0);
}

// "$0" .. "$9" and "$R0" .. "$R9" at the start of the display path: the length of that prefix.
std::size_t runtime_prefix(std::string_view path) {
  if (path.size() < 2 || path[0] != '$') return 0;
  if (is_digit(path[1])) return 2;
  if ((path[1] == 'R' || path[1] == 'r') && path.size() >= 3 && is_digit(path[2])) return 3;
  return 0;
}

bool has_runtime_variable(std::string_view path) {
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '$') continue;
    if (is_digit(path[i + 1])) return true;
    if ((path[i + 1] == 'R' || path[i + 1] == 'r') && i + 2 < path.size() && is_digit(path[i + 2]))
      return true;
  }
  return false;
}

// makensis writes both date words as all ones when the script saves no time.
std::optional<std::int64_t> modified_time(const Bytes& entry) {
  const std::uint32_t low = parameter(entry, 3);
  const std::uint32_t high = parameter(entry, 4);
  if (low == 0 && high == 0) return std::nullopt;
  if (low == kNoTimeWord && high == kNoTimeWord) return std::nullopt;
  return listing::filetime_to_unix_ms((std::uint64_t{high} << 32) | low);
}

using DataKey = std::tuple<std::string, std::uint32_t, std::uint64_t>;

struct Assembly {
  std::vector<InstallerFile> rows;
  std::vector<InstallerFile> nested;
  std::map<std::uint64_t, DataKey> data_keys;
  std::uint64_t total = 0;
  SizeKind total_kind = SizeKind::Exact;
  std::uint64_t undecodable = 0;
  std::uint64_t ignored = 0;
  std::uint64_t long_paths = 0;
  std::uint64_t text = 0;
  bool capped = false;

  bool full() const {
    return rows.size() + nested.size() >= listing::kMaxListingRows || text >= listing::kMaxRowText;
  }
  // Whether the built row is taken: a path that is no Windows path is counted instead, and a row
  // past the text bound ends the listing.
  bool admit(const InstallerFile& row) {
    if (listing::utf16_units(row.path) > listing::kMaxPathUnits) {
      ++long_paths;
      return false;
    }
    const std::uint64_t cost = listing::row_text(row);
    if (cost > listing::kMaxRowText - text) {
      text = listing::kMaxRowText;
      capped = true;
      return false;
    }
    text += cost;
    return true;
  }
};

InstallerFile outer_row(const NsisExtraction& record, std::uint64_t ordinal) {
  InstallerFile row;
  const nsis::DataLength data = record.data.value_or(nsis::DataLength{});
  row.size = data.size;
  row.compressed = data.compressed;
  row.size_kind = data.compressed ? SizeKind::Stored : SizeKind::Exact;
  row.modified = modified_time(record.entry);

  const std::string_view display = record.display_path;
  if (const std::size_t prefix = runtime_prefix(display)) {
    std::string_view rest = display.substr(prefix);
    if (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    row.path = listing::sanitize_listing_path(rest, ordinal);
    row.note = std::string(kInstallRootNote);
    row.runtime_path = true;
  } else {
    row.path = listing::sanitize_listing_path(record.target_path, ordinal);
    if (has_runtime_variable(display)) {
      row.note = std::string(kRelativeNote);
      row.runtime_path = true;
    }
  }
  if (display.empty() && !row.note) row.note = std::string(kNoTargetNote);
  row.kind = listing::file_kind_from_path(record.target_path);
  row.extractable = true;
  row.id = fmt::format("outer:{}", ordinal);
  row.source_index = ordinal;
  return row;
}

listing::InstallerFile member_row(std::uint64_t ordinal, const inner::InnerMember& member) {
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

// The members become nested rows, as many as the listing still takes; an archive that cannot be
// listed gives one warning naming it and the reason.
void take_inner_archive(const InnerOutcomes& inner, std::uint64_t ordinal,
                        const NsisExtraction& extraction, Assembly& out,
                        std::vector<std::string>& warnings) {
  const auto found = inner.find(extraction.data_offset);
  if (found == inner.end()) return;
  const auto& members = found->second;
  if (!members) {
    warnings.push_back(
        fmt::format("内层归档 {} 解析失败：{}", extraction.display_path, members.error().text()));
    return;
  }
  for (std::string& warning : inner::member_warnings(*members, extraction.display_path)) {
    warnings.push_back(std::move(warning));
  }
  for (const inner::InnerMember& member : members->members) {
    if (out.full()) {
      out.capped = true;
      return;
    }
    InstallerFile row = member_row(ordinal, member);
    if (out.admit(row)) out.nested.push_back(std::move(row));
  }
}

void take_record(const InnerOutcomes& inner, const NsisFileRecord& record, std::uint64_t ordinal,
                 Assembly& out, std::vector<std::string>& warnings) {
  if (record.undecodable()) {
    ++out.undecodable;
    return;
  }
  const NsisExtraction& extraction = *record.extraction;
  const std::string lower = text::ascii_lower(extraction.display_path);
  if (lower.find("$pluginsdir") != std::string::npos) {
    if (is_inner_archive_path(extraction.display_path)) {
      take_inner_archive(inner, ordinal, extraction, out, warnings);
    } else {
      ++out.ignored;
    }
    return;
  }
  if (lower.find("$temp") != std::string::npos || lower.find("$exedir") != std::string::npos) {
    ++out.ignored;
    return;
  }
  if (out.full()) {
    out.capped = true;
    return;
  }
  InstallerFile row = outer_row(extraction, ordinal);
  if (!out.admit(row)) return;
  if (row.compressed) out.total_kind = SizeKind::Stored;
  out.total = listing::saturating_add(out.total, row.size);
  out.data_keys[ordinal] = {text::ascii_lower(row.path), parameter(extraction.entry, 2), row.size};
  out.rows.push_back(std::move(row));
}

void mark_repeats(Assembly& out) {
  std::unordered_map<std::string, std::uint64_t> path_uses;
  std::map<DataKey, std::uint64_t> key_uses;
  // The data key starts with the row's lower-cased path.
  for (const InstallerFile& row : out.rows) {
    const DataKey& key = out.data_keys.at(row.source_index);
    ++path_uses[std::get<0>(key)];
    ++key_uses[key];
  }
  for (InstallerFile& row : out.rows) {
    const DataKey& key = out.data_keys.at(row.source_index);
    const std::uint64_t same_data = key_uses[key];
    if (same_data >= 2) {
      row.duplicate = true;
      row.shared = true;
      listing::append_note(
          row.note,
          fmt::format("与其他 {} 条记录使用同一份数据（安装脚本重复嵌入），列表中只保留一条。",
                      same_data - 1));
    } else if (path_uses[std::get<0>(key)] >= 2) {
      row.shared = true;
      listing::append_note(row.note, kSamePathRemark);
    }
  }
}

}  // namespace

bool is_inner_archive_path(std::string_view display_path) {
  const std::string lower = text::ascii_lower(display_path);
  return lower.find("$pluginsdir") != std::string::npos &&
         (lower.ends_with(".7z") || lower.ends_with(".zip"));
}

listing::InstallerListing assemble_nsis_listing(
    const nsis::NsisArchive& archive, const nsis::NsisScript& script, const InnerOutcomes& inner,
    listing::ListingAccount& account, std::string_view source_path, std::uint64_t source_size) {
  using nsis::SolidState;
  const std::uint64_t budget = account.decode_budget();
  listing::InstallerListing result;
  result.is_inno = false;
  result.format = "NSIS";
  result.version = std::string(nsis::flavour_name(archive.flavour));
  result.compression = std::string(nsis::method_name(archive.method));
  result.solid = archive.solid;
  result.source_path = std::string(source_path);
  result.source_size = source_size;

  if (archive.solid_state == SolidState::Cut) {
    result.warnings.push_back(
        fmt::format("固实压缩流超过解压预算（{} MiB），部分文件信息不完整。可通过环境变量 "
                    "INSTALLER_PARSER_NSIS_BUDGET 提高预算。",
                    budget / 1048576));
  } else if (archive.solid_state == SolidState::Failed) {
    result.warnings.push_back(
        fmt::format("固实压缩流解压失败：{}。文件列表可能不完整。",
                    archive.solid_error ? archive.solid_error->text() : std::string()));
  }

  Assembly out;
  std::uint64_t ordinal = 0;
  for (const NsisFileRecord& record : script.records) {
    take_record(inner, record, ordinal, out, result.warnings);
    ++ordinal;
  }
  out.undecodable = listing::saturating_add(out.undecodable, script.undecodable_tail);

  if (out.undecodable > 0) {
    result.warnings.push_back(fmt::format(
        "{} 个文件项无法解码（数据块被截断或格式异常），未显示在列表中。", out.undecodable));
  }
  if (out.ignored > 0) {
    result.warnings.push_back(
        fmt::format("已忽略 {} 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。", out.ignored));
  }
  if (out.rows.empty() && out.undecodable == 0 && out.nested.empty()) {
    result.warnings.push_back("安装脚本中没有找到可签名的文件。");
  }
  if (out.long_paths > 0) result.warnings.push_back(listing::long_path_warning(out.long_paths));
  if (out.capped) result.warnings.push_back(listing::row_cap_warning());
  if (account.memory_refused()) result.warnings.push_back(listing::memory_warning(account));

  mark_repeats(out);
  for (InstallerFile& row : out.nested) {
    out.total = listing::saturating_add(out.total, row.size);
    out.rows.push_back(std::move(row));
  }
  result.files = std::move(out.rows);
  result.file_count = result.files.size();
  result.total_size = out.total;
  result.total_size_kind = result.files.empty() ? SizeKind::Unknown : out.total_kind;
  return result;
}

listing::InstallerListing list_nsis_installer(nsis::NsisArchive& archive,
                                              listing::ListingAccount& account,
                                              std::string_view source_path,
                                              std::uint64_t source_size) {
  return list_nsis_records(archive, nsis::read_nsis_script(archive), account, source_path,
                           source_size);
}

listing::InstallerListing list_nsis_installer(nsis::NsisArchive& archive, std::uint64_t budget,
                                              std::string_view source_path,
                                              std::uint64_t source_size) {
  listing::ListingAccount account(budget);
  return list_nsis_installer(archive, account, source_path, source_size);
}

listing::InstallerListing list_nsis_records(nsis::NsisArchive& archive, nsis::NsisScript script,
                                            listing::ListingAccount& account,
                                            std::string_view source_path,
                                            std::uint64_t source_size) {
  // The header is held for the whole listing.
  listing::AccountHold header(account);
  (void)header.grow_to(archive.header.size());
  std::map<std::uint32_t, std::unique_ptr<InnerCapture>> captures;
  std::map<std::uint32_t, nsis::BlockSink*> sinks;
  for (const NsisFileRecord& record : script.records) {
    if (!record.extraction || !is_inner_archive_path(record.extraction->display_path)) continue;
    auto& capture = captures[record.extraction->data_offset];
    if (capture) continue;
    capture = std::make_unique<InnerCapture>(account);
    sinks[record.extraction->data_offset] = capture.get();
  }
  const std::vector<std::uint32_t> offsets = nsis::data_offsets(script);
  const auto read = nsis::read_file_data_pass(archive, offsets, sinks, account);
  nsis::resolve_file_data(archive, script);
  InnerOutcomes inner;
  for (const auto& [offset, capture] : captures) {
    if (auto members = capture->members(read.at(offset)))
      inner.emplace(offset, std::move(*members));
  }
  return assemble_nsis_listing(archive, script, inner, account, source_path, source_size);
}

}  // namespace tarvok::lister
