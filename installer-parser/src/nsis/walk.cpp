#include "nsis/walk.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/text.hpp"
#include "listing/listing.hpp"

#include "nsis/opcodes.hpp"
#include "nsis/strings.hpp"

namespace tarvok::nsis {
namespace {

struct Variables {
  std::uint32_t instdir, outdir, exedir, temp, outdir_saved;
  std::optional<std::uint32_t> pluginsdir;
};

Variables variables_of(const NsisArchive& archive) {
  const std::uint32_t saved = archive.builtin_variables == 32 ? 31 : 29;
  if (archive.code_style == NsisCodeStyle::Nsis1) return {22, 23, 24, 31, saved, std::nullopt};
  return {21, 22, 23, 25, saved, 26};
}

std::uint64_t text_size(NsisPieces::const_iterator begin, NsisPieces::const_iterator end) {
  std::uint64_t size = 0;
  for (auto piece = begin; piece != end; ++piece) {
    if (const auto* l = std::get_if<LiteralPiece>(&*piece)) {
      size += l->text.size();
    } else if (const auto* v = std::get_if<VariablePiece>(&*piece)) {
      size += v->name.size();
    } else {
      size += 8;
    }
  }
  return size;
}

bool is_absolute(const NsisPieces& name, const Variables& vars) {
  if (name.empty()) return false;
  const NsisStringPiece& first = name.front();
  if (const auto* v = std::get_if<VariablePiece>(&first)) {
    return v->number == vars.instdir || v->number == vars.exedir || v->number == vars.temp ||
           (vars.pluginsdir && v->number == *vars.pluginsdir);
  }
  if (const auto* l = std::get_if<LiteralPiece>(&first)) {
    const std::string& t = l->text;
    if (t.size() >= 2 && t[0] == '\\' && t[1] == '\\') return true;
    const bool letter =
        !t.empty() && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
    return letter && t.size() >= 2 && t[1] == ':';
  }
  return false;
}

bool ends_with_separator(const NsisPieces& folder) {
  if (folder.empty()) return false;
  const auto* l = std::get_if<LiteralPiece>(&folder.back());
  return l && !l->text.empty() && (l->text.back() == '\\' || l->text.back() == '/');
}

// What one kept record costs beyond its text: its slot (and the slack of the growing vector) and
// the raw entry.
constexpr std::uint64_t kRecordCost = 2 * sizeof(NsisFileRecord) + 64;
// A text's shared block and its slot among the texts of the current folder.
constexpr std::uint64_t kTextCost = 2 * sizeof(std::string) + 128;

class Walk {
 public:
  Walk(const NsisArchive& archive, listing::ListingAccount* account)
      : archive_(archive),
        ctx_(string_context(archive)),
        vars_(variables_of(archive)),
        account_(account) {
    if (account_) {
      script_.held = listing::AccountHold(*account_);
      // The rest is for the rows made of these records and the archives they carry.
      share_ = account_->memory_left() / 2;
    }
    folder_.push_back(VariablePiece{
        static_cast<std::uint16_t>(vars_.instdir),
        nsis_variable_name(archive.builtin_variables, archive.code_style, vars_.instdir)});
  }

  NsisScript run() {
    const BlockHeader entries = archive_.blocks[kEntries];
    const std::uint64_t size = archive_.entry_size();
    for (std::int64_t i = 0; i < entries.count; ++i) {
      const auto entry = script_entry(archive_, static_cast<std::uint64_t>(i), size);
      if (!entry) {
        // Every later entry lies beyond the header too.
        script_.undecodable_tail = static_cast<std::uint64_t>(entries.count - i);
        break;
      }
      if (!step(*entry)) break;
    }
    return std::move(script_);
  }

 private:
  // False when the walk keeps no further records.
  bool step(const ScriptEntry& entry) {
    const auto number = map_nsis_opcode(archive_, static_cast<std::int32_t>(entry.opcode()));
    if (!number) return true;
    switch (*number) {
      case kCreateDir:
        if (entry.param(1) != 0) change_folder(entry);
        break;
      case kAssignVar:
        if (static_cast<std::uint32_t>(entry.param(0)) == vars_.outdir_saved) save_folder(entry);
        break;
      case kExtractFile:
        extract(entry);
        break;
      default:
        break;
    }
    return script_.stopped == NsisWalkStop::None;
  }

  // Every string the walk reads counts against kMaxScriptText, so that no script makes it read
  // the header over and over.
  std::optional<NsisPieces> read_string(std::int32_t offset, std::uint64_t max_units,
                                        bool* too_long = nullptr) {
    BoundedPieces got = decode_nsis_string(ctx_, offset, max_units);
    text_read_ += got.units;
    if (text_read_ > kMaxScriptText) {
      script_.stopped = NsisWalkStop::Text;
      return std::nullopt;
    }
    if (too_long) *too_long = got.too_long;
    return std::move(got.pieces);
  }

  void change_folder(const ScriptEntry& entry) {
    // A folder string longer than the folder may be is not taken, whatever its codes stand for.
    auto pieces = read_string(entry.param(0), kMaxOutputFolderText);
    if (!pieces) return;
    static const NsisPieces kNone;
    const NsisPieces* base = &kNone;
    auto rest = pieces->begin();
    if (!pieces->empty() && is_variable(pieces->front(), vars_.outdir)) {
      base = &folder_;
      ++rest;
    } else if (!pieces->empty() && is_variable(pieces->front(), vars_.outdir_saved)) {
      if (saved_) base = &*saved_;
      ++rest;
    }
    // Scripts that keep appending to the folder would make every later copy longer.
    if (text_size(base->begin(), base->end()) + text_size(rest, pieces->end()) >
        kMaxOutputFolderText) {
      return;
    }
    NsisPieces next = *base;
    next.insert(next.end(), rest, pieces->end());
    folder_ = std::move(next);
    // The texts already taken stay with their records, and in the account.
    texts_.clear();
  }

  void save_folder(const ScriptEntry& entry) {
    // Only a string of the one variable saves the folder.
    auto pieces = read_string(entry.param(1), 8);
    if (pieces && pieces->size() == 1 && is_variable(pieces->front(), vars_.outdir) &&
        entry.param(2) == 0 && entry.param(3) == 0) {
      saved_ = folder_;
    } else {
      saved_.reset();
    }
  }

  void extract(const ScriptEntry& entry) {
    const std::int32_t name_at = entry.param(1);
    NsisExtraction record;
    record.entry.assign(entry.bytes.begin(), entry.bytes.end());
    record.data_offset = static_cast<std::uint32_t>(entry.param(2));
    auto known = texts_.find(name_at);
    if (known == texts_.end()) {
      std::optional<Text> text = read_text(name_at);
      if (!text) return;
      known = texts_.emplace(name_at, std::move(*text)).first;
    }
    const Text& text = known->second;
    record.paths = text.paths;
    record.long_path = text.long_path;
    if (account_) {
      const bool gives_rows = !text.paths || text.paths->gives_rows;
      if (gives_rows && rows_ == listing::kMaxListingRows) {
        script_.stopped = NsisWalkStop::Rows;
        return;
      }
      if (!hold_more(kRecordCost)) return;
      rows_ += gives_rows ? 1 : 0;
    }
    script_.records.push_back({std::move(record)});
  }

  // Adds `bytes` to what the walk holds, within its share of the account.
  bool hold_more(std::uint64_t bytes) {
    const std::uint64_t total = script_.held.held() + bytes;
    if (total > share_ || !script_.held.grow_to(total)) {
      script_.stopped = NsisWalkStop::Memory;
      return false;
    }
    return true;
  }

  // What a name gives in the current folder; no paths when it cannot be read or is too long.
  struct Text {
    std::shared_ptr<const NsisRecordPaths> paths;
    bool long_path = false;
  };

  // The texts of a name in the current folder, charged to the account as long as that folder
  // lasts; nothing when the walk stops here.
  std::optional<Text> read_text(std::int32_t name_at) {
    bool too_long = false;
    const auto name = read_string(name_at, kMaxNameUnits, &too_long);
    if (script_.stopped != NsisWalkStop::None) return std::nullopt;
    Text text;
    if (too_long) {
      text.long_path = true;
      return text;
    }
    if (!name) return text;
    NsisPieces full;
    if (is_absolute(*name, vars_) || folder_.empty()) {
      full = *name;
    } else {
      full = folder_;
      if (!ends_with_separator(folder_)) full.push_back(LiteralPiece{"\\"});
      full.insert(full.end(), name->begin(), name->end());
    }
    std::string display = display_path(full);
    if (listing::utf16_units(display) > listing::kMaxPathUnits) {
      text.long_path = true;
      return text;
    }
    if (account_ && !hold_more(kTextCost + 2 * display.size())) return std::nullopt;
    text.paths = std::make_shared<const NsisRecordPaths>(std::move(display), target_path(full));
    return text;
  }

  const NsisArchive& archive_;
  NsisStringContext ctx_;
  Variables vars_;
  NsisPieces folder_;
  std::optional<NsisPieces> saved_;
  NsisScript script_;
  listing::ListingAccount* account_;
  // The texts read in the current folder by name: records of one name share them.
  std::unordered_map<std::int32_t, Text> texts_;
  std::uint64_t share_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t text_read_ = 0;
};

}  // namespace

const std::string& NsisExtraction::display_path() const {
  static const std::string kNone;
  return paths ? paths->display : kNone;
}

const std::string& NsisExtraction::target_path() const {
  static const std::string kNone;
  return paths ? paths->target : kNone;
}

void NsisExtraction::set_paths(std::string display, std::string target) {
  paths = std::make_shared<const NsisRecordPaths>(std::move(display), std::move(target));
}

// $PLUGINSDIR archives give their members as rows; the installer's other temporary files give none.
NsisRecordPaths::NsisRecordPaths(std::string display_text, std::string target_text)
    : display(std::move(display_text)), target(std::move(target_text)) {
  const std::string lower = text::ascii_lower(display);
  const bool plugins = lower.find("$pluginsdir") != std::string::npos;
  inner_archive = plugins && (lower.ends_with(".7z") || lower.ends_with(".zip"));
  gives_rows = plugins ? inner_archive
                       : lower.find("$temp") == std::string::npos &&
                             lower.find("$exedir") == std::string::npos;
}

NsisScript read_nsis_script(const NsisArchive& archive, listing::ListingAccount* account) {
  return Walk(archive, account).run();
}

std::vector<std::uint32_t> data_offsets(const NsisScript& script) {
  std::vector<std::uint32_t> offsets;
  for (const NsisFileRecord& record : script.records) {
    if (record.extraction) offsets.push_back(record.extraction->data_offset);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

void resolve_file_data(NsisArchive& archive, NsisScript& script) {
  if (archive.solid) {
    std::vector<std::uint32_t> missing;
    for (const std::uint32_t offset : data_offsets(script)) {
      if (!archive.solid_index->records.contains(offset)) missing.push_back(offset);
    }
    if (!missing.empty()) {
      listing::ListingAccount account(archive.budget);
      (void)read_file_data_pass(archive, missing, {}, account);
    }
  }
  for (NsisFileRecord& record : script.records) {
    if (!record.extraction) continue;
    const std::uint32_t offset = record.extraction->data_offset;
    if (!check_file_data(archive, offset)) {
      record.after_stop = archive.solid && stopped_at_bound(archive.solid_index->state);
      record.extraction.reset();
      continue;
    }
    record.extraction->data = file_data_length(archive, offset);
  }
}

NsisScript walk_nsis_script(NsisArchive& archive) {
  NsisScript script = read_nsis_script(archive);
  resolve_file_data(archive, script);
  return script;
}

}  // namespace tarvok::nsis
