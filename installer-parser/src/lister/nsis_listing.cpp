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
#include "lister/budget.hpp"
#include "lister/inner_capture.hpp"
#include "listing/row_bounds.hpp"
#include "nsis/errors.hpp"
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

// One block of data under one path: the path is a view of the row's own.
struct DataKey {
  std::string_view path;
  std::uint32_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const DataKey& other) const {
    return offset == other.offset && size == other.size && listing::PathEqual()(path, other.path);
  }
};
struct DataKeyHash {
  std::size_t operator()(const DataKey& key) const {
    return listing::PathHash()(key.path) ^ (std::hash<std::uint64_t>()(key.size) * 31 + key.offset);
  }
};

struct Assembly {
  explicit Assembly(listing::ListingAccount& account) : bounds(account) {}

  std::vector<InstallerFile> rows;
  std::vector<std::uint32_t> row_offsets;  // the data offset of each of `rows`
  std::vector<InstallerFile> nested;
  std::uint64_t total = 0;
  SizeKind total_kind = SizeKind::Exact;
  std::uint64_t undecodable = 0;
  std::uint64_t after_stop = 0;  // records whose data lies past where the stream was stopped
  std::uint64_t ignored = 0;
  std::uint64_t long_paths = 0;
  bool archive_bound = false;  // an inner archive was given up for the listing's own bounds
  // The inner-archive records by ordinal, listed once every outer row is in.
  std::vector<std::pair<std::uint64_t, const NsisExtraction*>> archives;
  std::optional<listing::MembersCut> members_cut;
  listing::RowBounds bounds;

  bool room() { return bounds.room(rows.size() + nested.size()); }
  // Records that a bound or a fault kept out of the listing, so that it cannot say the script
  // holds nothing to list.
  bool left_out(const nsis::NsisScript& script) const {
    return undecodable > 0 || after_stop > 0 || long_paths > 0 || archive_bound ||
           script.stopped != nsis::NsisWalkStop::None;
  }
};

InstallerFile outer_row(const NsisExtraction& record, std::uint64_t ordinal) {
  InstallerFile row;
  const nsis::DataLength data = record.data.value_or(nsis::DataLength{});
  row.size = data.size;
  row.compressed = data.compressed;
  row.size_kind = data.compressed ? SizeKind::Stored : SizeKind::Exact;
  row.modified = modified_time(record.entry);

  const std::string_view display = record.display_path();
  if (const std::size_t prefix = runtime_prefix(display)) {
    std::string_view rest = display.substr(prefix);
    if (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    row.path = listing::sanitize_listing_path(rest, ordinal);
    row.note = std::string(kInstallRootNote);
    row.runtime_path = true;
  } else {
    row.path = listing::sanitize_listing_path(record.target_path(), ordinal);
    if (has_runtime_variable(display)) {
      row.note = std::string(kRelativeNote);
      row.runtime_path = true;
    }
  }
  if (display.empty() && !row.note) row.note = std::string(kNoTargetNote);
  row.kind = listing::file_kind_from_path(record.target_path());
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

// How many records take each capture, and whether its warnings were given.
struct CaptureUse {
  std::uint64_t records = 0;
  bool warned = false;
};
using CaptureUses = std::unordered_map<std::uint32_t, CaptureUse>;

bool takes_capture(const NsisFileRecord& record) {
  return record.extraction && !record.extraction->long_path && record.extraction->paths &&
         record.extraction->paths->inner_archive;
}

CaptureUses capture_uses(const InnerOutcomes& inner, const nsis::NsisScript& script) {
  CaptureUses uses;
  uses.reserve(inner.size());
  for (const NsisFileRecord& record : script.records) {
    if (!takes_capture(record)) continue;
    const std::uint32_t offset = record.extraction->data_offset;
    if (inner.contains(offset)) ++uses[offset].records;
  }
  return uses;
}

// The members become nested rows under every record of the capture, as many as the listing still
// takes. Its warnings come once, at its first record, which names how many others share it: a
// script can name one block any number of times.
void take_inner_archive(const InnerOutcomes& inner, CaptureUses& uses, std::uint64_t ordinal,
                        const NsisExtraction& extraction, Assembly& out,
                        std::vector<std::string>& warnings) {
  const auto found = inner.find(extraction.data_offset);
  if (found == inner.end()) return;
  const auto& members = found->second.members;
  if (!members && found->second.listing_bound) out.archive_bound = true;
  CaptureUse& use = uses[extraction.data_offset];
  if (!use.warned) {
    use.warned = true;
    std::string shown = extraction.display_path();
    if (use.records > 1) shown += fmt::format(" 及其他 {} 条记录", use.records - 1);
    if (!members) {
      out.bounds.warn(warnings, fmt::format("内层归档 {} {}：{}", shown,
                                            found->second.listing_bound ? "未列出" : "解析失败",
                                            members.error().text()));
    } else {
      for (std::string& warning : inner::member_warnings(*members, shown)) {
        out.bounds.warn(warnings, std::move(warning));
      }
    }
  }
  if (!members) return;
  if (out.members_cut) {
    if (!members->members.empty()) ++out.members_cut->later;
    return;
  }
  std::uint64_t shown = 0;
  for (const inner::InnerMember& member : members->members) {
    if (out.room()) {
      InstallerFile row = member_row(ordinal, member);
      if (out.bounds.admit(row)) {
        out.nested.push_back(std::move(row));
        ++shown;
        continue;
      }
    }
    if (out.bounds.stopped()) {
      out.members_cut = listing::MembersCut{std::string(extraction.display_path()),
                                            members->members.size(), shown};
      return;
    }
  }
}

// The installer's own rows; inner archives wait for them.
void take_record(const NsisFileRecord& record, std::uint64_t ordinal, Assembly& out) {
  if (record.undecodable()) {
    ++(record.after_stop ? out.after_stop : out.undecodable);
    return;
  }
  const NsisExtraction& extraction = *record.extraction;
  if (extraction.long_path) {
    ++out.long_paths;
    out.bounds.count_long_path();
    return;
  }
  if (extraction.paths && extraction.paths->inner_archive) {
    out.archives.emplace_back(ordinal, &extraction);
    return;
  }
  if (extraction.paths && !extraction.paths->gives_rows) {
    ++out.ignored;
    return;
  }
  if (!out.room()) return;
  InstallerFile row = outer_row(extraction, ordinal);
  if (!out.bounds.admit(row)) return;
  out.row_offsets.push_back(parameter(extraction.entry, 2));
  out.rows.push_back(std::move(row));
}

// The keys are views of the rows' paths, which stay where they are meanwhile; a note appended to
// a row does not move its path.
void mark_repeats(Assembly& out) {
  std::unordered_map<std::string_view, std::uint64_t, listing::PathHash, listing::PathEqual>
      path_uses;
  std::unordered_map<DataKey, std::uint64_t, DataKeyHash> key_uses;
  path_uses.reserve(out.rows.size());
  key_uses.reserve(out.rows.size());
  const auto key_of = [&](std::size_t i) {
    return DataKey{out.rows[i].path, out.row_offsets[i], out.rows[i].size};
  };
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    ++path_uses[out.rows[i].path];
    ++key_uses[key_of(i)];
  }
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    InstallerFile& row = out.rows[i];
    const std::uint64_t same_data = key_uses[key_of(i)];
    if (same_data >= 2) {
      row.duplicate = true;
      row.shared = true;
      out.bounds.remark(
          row, fmt::format("与其他 {} 条记录使用同一份数据（安装脚本重复嵌入），列表中只保留一条。",
                           same_data - 1));
    } else if (path_uses[row.path] >= 2) {
      row.shared = true;
      out.bounds.remark(row, kSamePathRemark);
    }
  }
}

// The stream may also be corrupt there: nothing tells the two apart, and the dictionary is what
// the listing cut.
std::string dictionary_stop_warning(const nsis::DictionaryCut& cut, std::uint64_t shown,
                                    std::uint64_t after) {
  return fmt::format(
      "固实压缩流声明 {} 的 LZMA 字典，列表的内存上限只允许 {}；数据流在此引用了更早的内容，列表在"
      "这里停止，显示此前的 {} 个文件，其后 {} 个文件项未显示。安装包本身不一定有问题。",
      listing::mib_text(cut.declared), listing::mib_text(cut.allowed), shown, after);
}

}  // namespace

listing::InstallerListing assemble_nsis_listing(
    const nsis::NsisArchive& archive, const nsis::NsisScript& script, const InnerOutcomes& inner,
    listing::ListingAccount& account, std::string_view source_path, std::uint64_t source_size) {
  using nsis::SolidState;
  const std::uint64_t budget = account.decode_budget();
  listing::InstallerListing result;
  result.is_inno = false;
  result.format = std::string(listing::format_name(listing::InstallerFormat::Nsis));
  result.version = std::string(nsis::flavour_name(archive.flavour));
  result.compression = std::string(nsis::method_name(archive.method));
  result.solid = archive.solid;
  result.source_path = std::string(source_path);
  result.source_size = source_size;

  // It explains the warnings that follow from it, so it comes first.
  if (archive.data_cut) {
    result.warnings.push_back(fmt::format(
        "{}：安装包可能已被截短（或首部记录的长度有误），数据不在文件中的文件项未列出。",
        nsis::data_cut_text(archive.data_cut->expected, archive.data_cut->present)));
  }
  if (archive.solid_state == SolidState::Cut) {
    result.warnings.push_back(
        fmt::format("固实压缩流超过解压预算（{} MiB），部分文件信息不完整。{}", budget / 1048576,
                    raise_budget_hint()));
  } else if (archive.solid_state == SolidState::Failed) {
    result.warnings.push_back(
        fmt::format("固实压缩流解压失败：{}。文件列表可能不完整。",
                    archive.solid_error ? archive.solid_error->text() : std::string()));
  }

  Assembly out(account);
  if (script.stopped == nsis::NsisWalkStop::Rows) out.bounds.cap();
  std::uint64_t ordinal = 0;
  for (const NsisFileRecord& record : script.records) {
    take_record(record, ordinal, out);
    ++ordinal;
  }
  // The remarks go with the outer rows before any member may take the text they need: a bound
  // reached in the members then cuts members only.
  mark_repeats(out);
  const std::size_t outer_rows = out.rows.size();
  const bool stopped_in_outer_rows = out.bounds.stopped().has_value();
  CaptureUses uses = capture_uses(inner, script);
  for (const auto& [archive_ordinal, extraction] : out.archives) {
    take_inner_archive(inner, uses, archive_ordinal, *extraction, out, result.warnings);
  }
  if (out.members_cut && out.bounds.stopped() && !stopped_in_outer_rows) {
    out.bounds.word_stop(
        listing::members_cap_warning(*out.bounds.stopped(), outer_rows, *out.members_cut));
  }
  out.undecodable = listing::saturating_add(out.undecodable, script.undecodable_tail);

  if (out.after_stop > 0 && archive.solid_state == SolidState::Cut) {
    result.warnings.push_back(
        fmt::format("{} 个文件项位于解压预算用尽之后，未显示在列表中。", out.after_stop));
  }
  if (out.undecodable > 0) {
    result.warnings.push_back(fmt::format(
        "{} 个文件项无法解码（数据块被截断或格式异常），未显示在列表中。", out.undecodable));
  }
  if (out.ignored > 0) {
    result.warnings.push_back(
        fmt::format("已忽略 {} 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。", out.ignored));
  }
  if (out.rows.empty() && out.nested.empty() && !out.left_out(script)) {
    result.warnings.push_back("安装脚本中没有找到可签名的文件。");
  }
  if (script.stopped == nsis::NsisWalkStop::Text) {
    result.warnings.push_back(
        fmt::format("安装脚本中的文件名文字超过 {} MiB 的上限，列表只显示此前记录的文件。",
                    nsis::kMaxScriptText >> 20));
  }

  for (InstallerFile& row : out.nested) out.rows.push_back(std::move(row));
  out.bounds.fit(out.rows);
  out.bounds.add_warnings(result.warnings, account, script.stopped == nsis::NsisWalkStop::Memory);
  // Summed over the rows shown: the text bound may have cut some after their remarks.
  for (const InstallerFile& row : out.rows) {
    out.total = listing::saturating_add(out.total, row.size);
    if (row.size_kind == SizeKind::Stored) out.total_kind = SizeKind::Stored;
  }
  result.files = std::move(out.rows);
  result.file_count = result.files.size();
  // It names how many files are shown, so it is worded last and read first.
  if (archive.solid_state == SolidState::Stopped && archive.solid_cut) {
    result.warnings.insert(
        result.warnings.begin(),
        dictionary_stop_warning(*archive.solid_cut, result.file_count, out.after_stop));
  }
  result.total_size = out.total;
  result.total_size_kind = result.files.empty() ? SizeKind::Unknown : out.total_kind;
  return result;
}

listing::InstallerListing list_nsis_installer(nsis::NsisArchive& archive,
                                              listing::ListingAccount& account,
                                              std::string_view source_path,
                                              std::uint64_t source_size) {
  // The header is held for the whole listing, and the walk takes its share of what is left; an
  // opening without the account did not charge it, so the listing does, for as long as it runs
  // (the archive may outlive the account).
  listing::AccountHold header(account);
  if (archive.header_hold.held() < archive.header.size()) {
    (void)header.grow_to(archive.header.size());
  }
  return list_nsis_records(archive, nsis::read_nsis_script(archive, &account), account, source_path,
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
  std::map<std::uint32_t, std::unique_ptr<InnerCapture>> captures;
  std::map<std::uint32_t, nsis::BlockSink*> sinks;
  const auto capture_all = [&] {
    captures.clear();
    sinks.clear();
    for (const NsisFileRecord& record : script.records) {
      if (!record.extraction || !record.extraction->paths ||
          !record.extraction->paths->inner_archive)
        continue;
      auto& capture = captures[record.extraction->data_offset];
      if (capture) continue;
      capture = std::make_unique<InnerCapture>(account);
      sinks[record.extraction->data_offset] = capture.get();
    }
  };
  capture_all();
  const std::vector<std::uint32_t> offsets = nsis::data_offsets(script);
  const std::uint64_t decode_left = account.decode_left();
  // A solid stream's dictionary first leaves the captures half the account. Should the stream
  // need more of it than that, the installer's own rows come first: the pass runs again with the
  // whole account for the dictionary, and a capture without room left gives its archive up.
  const bool beside_captures = archive.solid && !sinks.empty();
  auto read = nsis::read_file_data_pass(
      archive, offsets, sinks, account,
      beside_captures ? nsis::DecoderShare::Half : nsis::DecoderShare::Whole);
  if (beside_captures && archive.solid_state == nsis::SolidState::Stopped) {
    capture_all();
    account.restore_decode_left(decode_left);
    read = nsis::read_file_data_pass(archive, offsets, sinks, account, nsis::DecoderShare::Whole);
  }
  nsis::resolve_file_data(archive, script);
  InnerOutcomes inner;
  for (const auto& [offset, capture] : captures)
    inner.emplace(offset, capture->members(read.at(offset)));
  return assemble_nsis_listing(archive, script, inner, account, source_path, source_size);
}

}  // namespace tarvok::lister
