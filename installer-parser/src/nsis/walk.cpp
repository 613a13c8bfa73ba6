#include "nsis/walk.hpp"

#include <algorithm>
#include <optional>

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

class Walk {
 public:
  explicit Walk(const NsisArchive& archive)
      : archive_(archive), ctx_(string_context(archive)), vars_(variables_of(archive)) {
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
      step(*entry);
    }
    return std::move(script_);
  }

 private:
  void step(const ScriptEntry& entry) {
    const auto number = map_nsis_opcode(archive_, static_cast<std::int32_t>(entry.opcode()));
    if (!number) return;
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
  }

  void change_folder(const ScriptEntry& entry) {
    auto pieces = decode_nsis_string(ctx_, entry.param(0));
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
  }

  void save_folder(const ScriptEntry& entry) {
    auto pieces = decode_nsis_string(ctx_, entry.param(1));
    if (pieces && pieces->size() == 1 && is_variable(pieces->front(), vars_.outdir) &&
        entry.param(2) == 0 && entry.param(3) == 0) {
      saved_ = folder_;
    } else {
      saved_.reset();
    }
  }

  void extract(const ScriptEntry& entry) {
    const auto data_offset = static_cast<std::uint32_t>(entry.param(2));
    const auto name = decode_nsis_string(ctx_, entry.param(1));
    NsisExtraction record;
    record.entry.assign(entry.bytes.begin(), entry.bytes.end());
    record.data_offset = data_offset;
    if (name) {
      NsisPieces full;
      if (is_absolute(*name, vars_) || folder_.empty()) {
        full = *name;
      } else {
        full = folder_;
        if (!ends_with_separator(folder_)) full.push_back(LiteralPiece{"\\"});
        full.insert(full.end(), name->begin(), name->end());
      }
      record.display_path = display_path(full);
      record.target_path = target_path(full);
    }
    script_.records.push_back({std::move(record)});
  }

  const NsisArchive& archive_;
  NsisStringContext ctx_;
  Variables vars_;
  NsisPieces folder_;
  std::optional<NsisPieces> saved_;
  NsisScript script_;
};

}  // namespace

NsisScript read_nsis_script(const NsisArchive& archive) {
  return Walk(archive).run();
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
