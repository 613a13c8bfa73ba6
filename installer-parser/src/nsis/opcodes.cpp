/*
 * Holds one table of 74 opcode rows and maps the stored opcode numbers of each flavour onto it.
 * The numbering depends on the archive's log_build and park_variant fields, which map_nsis_opcode
 * reads, so those fields must be settled before any number is mapped. detect_log_build and
 * detect_park_variant work out those two answers by scanning the header's 28-byte script entries:
 * an opcode word followed by six parameter words. Script entries are views into the header, and
 * any read past an entry's bytes yields 0.
 */
#include "nsis/opcodes.hpp"

#include "base/byte_reader.hpp"
#include "nsis/strings.hpp"

namespace tarvok::nsis {
namespace {

// Only the name and parameter count are filled in. Rows built this way have empty parameter names,
// description and category, unlike the few rows written out in full below.
constexpr NsisOpcodeInfo op(std::string_view name, std::uint8_t parameter_count) {
  return {name, parameter_count, {}, {}, {}};
}

// Indexed by table number, which is the stored number after map_nsis_opcode. Positions must match
// the Opcode enum, for example EW_EXTRACTFILE at 20, EW_WRITEUNINSTALLER at 62 and EW_LOG at 70.
// parameter_count is what detect_log_build tests parameter use against.
constexpr std::array<NsisOpcodeInfo, kOpcodeCount> kOpcodes = {{
    op("EW_INVALID_OPCODE", 0),
    op("EW_RET", 0),
    op("EW_NOP", 1),
    op("EW_ABORT", 1),
    op("EW_QUIT", 0),
    op("EW_CALL", 2),
    op("EW_UPDATETEXT", 6),
    op("EW_SLEEP", 1),
    op("EW_BRINGTOFRONT", 0),
    op("EW_CHDETAILSVIEW", 2),
    op("EW_SETFILEATTRIBUTES", 2),
    {"EW_CREATEDIR", 3, {"path", "set_outdir", "restrict"}, "Create directory", "file"},
    op("EW_IFFILEEXISTS", 3),
    op("EW_SETFLAG", 4),
    op("EW_IFFLAG", 4),
    op("EW_GETFLAG", 2),
    op("EW_RENAME", 4),
    op("EW_GETFULLPATHNAME", 3),
    op("EW_SEARCHPATH", 2),
    op("EW_GETTEMPFILENAME", 2),
    {"EW_EXTRACTFILE",
     6,
     {"flags", "name", "data_offset", "date_lo", "date_hi", "error_text"},
     "Extract file from archive",
     "file"},
    op("EW_DELETEFILE", 2),
    op("EW_MESSAGEBOX", 6),
    op("EW_RMDIR", 2),
    op("EW_STRLEN", 2),
    {"EW_ASSIGNVAR", 4, {"var", "string", "max_len", "start"}, "StrCpy", "string"},
    op("EW_STRCMP", 5),
    op("EW_READENVSTR", 3),
    op("EW_INTCMP", 6),
    op("EW_INTOP", 4),
    op("EW_INTFMT", 4),
    op("EW_PUSHPOP", 6),
    op("EW_FINDWINDOW", 6),
    op("EW_SENDMESSAGE", 6),
    op("EW_ISWINDOW", 3),
    {"EW_GETDLGITEM", 3, {"output", "dialog", "item_id"}, "GetDlgItem", "ui"},
    op("EW_SETCTLCOLORS", 2),
    op("EW_LOADANDSETIMAGE", 4),
    op("EW_CREATEFONT", 5),
    op("EW_SHOWWINDOW", 4),
    op("EW_SHELLEXEC", 6),
    op("EW_EXECUTE", 3),
    op("EW_GETFILETIME", 3),
    op("EW_GETDLLVERSION", 4),
    op("EW_REGISTERDLL", 6),
    op("EW_CREATESHORTCUT", 6),
    op("EW_COPYFILES", 4),
    op("EW_REBOOT", 1),
    op("EW_WRITEINI", 5),
    op("EW_READINISTR", 4),
    op("EW_DELREG", 5),
    op("EW_WRITEREG", 6),
    op("EW_READREGSTR", 5),
    op("EW_REGENUM", 5),
    op("EW_FCLOSE", 1),
    op("EW_FOPEN", 4),
    op("EW_FPUTS", 3),
    op("EW_FGETS", 4),
    op("EW_FSEEK", 4),
    op("EW_FINDCLOSE", 1),
    op("EW_FINDNEXT", 2),
    op("EW_FINDFIRST", 3),
    {"EW_WRITEUNINSTALLER",
     4,
     {"name", "data_offset", "icon_size", "full_path"},
     "WriteUninstaller",
     "file"},
    op("EW_SECTIONSET", 5),
    op("EW_INSTTYPESET", 4),
    op("EW_GETOSINFO", 6),
    op("EW_RESERVEDOPCODE", 2),
    op("EW_LOCKWINDOW", 1),
    op("EW_FPUTWS", 4),
    op("EW_FGETWS", 4),
    {"EW_LOG", 2, {"type", "text"}, "LogText/LogSet (log-enabled builds only)", "misc"},
    op("EW_FINDPROC", 2),
    op("EW_GETFONTVERSION", 2),
    op("EW_GETFONTNAME", 2),
}};

// Stored NSIS 1 opcode numbers 0 to 65 and their table numbers; -1 keeps the stored number.
constexpr std::array<std::int8_t, 66> kNsis1Map = {
    0,  1,  2,  3,  4,  5,  6,  7,  -1, -1, 8,  -1, 9,  10, 11, 12, -1, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, -1, 29, 30, 31, 32, 33, 34, 40, 41, 42, 43, 44, 45, 46,
    47, -1, -1, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 70, 63, -1, -1};

// The index of the highest non-zero parameter that lies inside the header, or -1.
int highest_parameter(const ScriptEntry& entry) {
  // All six slots are checked, so trailing zero parameters do not count as used, and a slot past
  // the entry's bytes reads as 0. Example: parameters 7, 0, 3, 0, 0, 0 give 2.
  int highest = -1;
  for (int k = 0; k < 6; ++k) {
    if (entry.param(k) != 0) highest = k;
  }
  return highest;
}

// Identity numbering for builds without logging. It covers rows 0 to 69 only, so EW_LOG (70) and
// the rows after it are never reached.
std::optional<std::size_t> plain_row(std::int32_t stored) {
  if (stored < 0 || stored > 69) return std::nullopt;
  return static_cast<std::size_t>(stored);
}

// Numbering with EW_LOG stored at 63. Stored 0 to 62 keep their row, 63 goes to row 70, and 64 to
// 70 each move down one; for example, stored 64 is row 63 (EW_SECTIONSET).
std::optional<std::size_t> log_row(std::int32_t stored) {
  if (stored < 0 || stored > 70) return std::nullopt;
  if (stored < 63) return static_cast<std::size_t>(stored);
  if (stored == 63) return 70;
  return static_cast<std::size_t>(stored - 1);
}

// Entries of the header, parameters read up to the end of the header.
template <typename Fn>
void for_each_entry(const NsisArchive& archive, std::uint64_t size, bool whole, Fn&& fn) {
  // Stops at the first entry that starts past the header or, when `whole`, does not fit in it.
  // Without `whole`, four bytes (the opcode) suffice, and the view is cut at the header's end so
  // that missing parameters read as 0. A negative count gives no entries, and `fn` returns false
  // to stop early.
  const BlockHeader entries = archive.blocks[kEntries];
  const ByteView h = archive.header;
  for (std::int64_t i = 0; i < entries.count; ++i) {
    const std::uint64_t at = entries.offset + std::uint64_t(i) * size;
    if (at > h.size() || h.size() - at < (whole ? size : 4)) return;
    ScriptEntry entry{at, h.subspan(static_cast<std::size_t>(at),
                                    static_cast<std::size_t>(std::min(size, h.size() - at)))};
    if (!fn(entry)) return;
  }
}

}  // namespace

const NsisOpcodeInfo& opcode_info(std::size_t number) {
  return kOpcodes.at(number);
}

// An entry shorter than four bytes reads as opcode 0, EW_INVALID_OPCODE.
std::uint32_t ScriptEntry::opcode() const {
  return ByteReader(bytes).u32le(0).value_or(0);
}

// The raw 32-bit word is reinterpreted as signed, so values with the top bit set come out
// negative.
std::int32_t ScriptEntry::param(int index) const {
  return static_cast<std::int32_t>(
      ByteReader(bytes).u32le(4 + 4 * std::uint64_t(index)).value_or(0));
}

// Unlike for_each_entry, this needs the whole entry inside the header and returns none otherwise.
// Entries are counted from the start of the entries block.
std::optional<ScriptEntry> script_entry(const NsisArchive& archive, std::uint64_t index,
                                        std::uint64_t entry_size) {
  const ByteView h = archive.header;
  const std::uint64_t at = archive.blocks[kEntries].offset + index * entry_size;
  if (at > h.size() || h.size() - at < entry_size) return std::nullopt;
  return ScriptEntry{at,
                     h.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(entry_size))};
}

// NSIS 1 never counts as a log build, and a Park archive goes only by its install_log_text flag.
// For NSIS 2 and 3, that flag set means a log build. Otherwise a log build also needs some stored
// opcode of 63 or above; the comparison is signed, so top-bit values do not count. The scan stops
// at the first such opcode.
bool detect_log_build(const NsisArchive& archive) {
  switch (archive.flavour) {
    case NsisFlavour::Nsis1:
      return false;
    case NsisFlavour::Park:
      return archive.install_log_text;
    case NsisFlavour::Nsis2:
    case NsisFlavour::Nsis3:
      break;
  }
  if (archive.install_log_text) return true;
  bool high_opcode = false;
  for_each_entry(archive, 28, true, [&](const ScriptEntry& e) {
    high_opcode = static_cast<std::int32_t>(e.opcode()) >= 63;
    return !high_opcode;
  });
  if (!high_opcode) return false;
  // Reports whether any entry sets a parameter at or past its row's count. Entries are read
  // opcode-first even when cut short at the header's end, and stored numbers without a row are
  // skipped. Example: stored 64 with parameter 4 set breaks plain row 64 (EW_INSTTYPESET, 4
  // parameters) but fits log row 63 (EW_SECTIONSET, 5 parameters).
  auto breaks = [&](auto row_of) {
    bool broken = false;
    for_each_entry(archive, 28, false, [&](const ScriptEntry& e) {
      const auto row = row_of(static_cast<std::int32_t>(e.opcode()));
      if (row && highest_parameter(e) >= kOpcodes[*row].parameter_count) broken = true;
      return !broken;
    });
    return broken;
  };
  // It is a log build only when the plain numbering breaks and the log numbering holds. If both
  // break, the plain numbering is kept.
  if (!breaks(plain_row)) return false;
  return !breaks(log_row);
}

// Looks for entries with stored opcode 62 to 66 shaped like EW_WRITEUNINSTALLER. Such an entry has
// name and full path of at least 2, its last two parameters zero, and a full path that reads as
// "$INSTDIR\" plus the name. map_nsis_opcode removes 0, 1 or 2 numbers at 44, then two more at 58
// and 59. So row 62 is stored at 64, 65 or 66 in variants 0, 1 and 2.
int detect_park_variant(const NsisArchive& archive) {
  if (archive.flavour != NsisFlavour::Park) return 0;
  const NsisStringContext ctx = string_context(archive);
  std::array<bool, 5> seen{};  // stored opcodes 62 to 66
  for_each_entry(archive, 28, true, [&](const ScriptEntry& e) {
    const std::uint32_t op = e.opcode();
    if (op < 62 || op > 66 || e.param(0) < 2 || e.param(3) < 2 || e.param(4) != 0 ||
        e.param(5) != 0) {
      return true;
    }
    auto name = decode_nsis_string(ctx, e.param(0));
    auto full = decode_nsis_string(ctx, e.param(3));
    if (name && full && display_text(*full) == "$INSTDIR\\" + display_text(*name)) {
      seen[op - 62] = true;
    }
    return true;
  });
  // A find at 66 wins over one at 65, and either wins over 62 to 64. With no find at all, an
  // archive without name_marker is variant 0; otherwise install_log_text picks 2 over 1.
  if (seen[4]) return 2;
  if (seen[3]) return 1;
  if (seen[0] || seen[1] || seen[2]) return 0;
  if (!archive.name_marker) return 0;
  return archive.install_log_text ? 2 : 1;
}

// Negative numbers pass through unchanged. NSIS 1 uses kNsis1Map for 0 to 65, keeping the stored
// number where the table holds -1 and for anything above 65. NSIS 2 and 3 shift only in log
// builds, the same way log_row does.
std::optional<std::int32_t> map_nsis_opcode(const NsisArchive& archive, std::int32_t n) {
  if (n < 0) return n;
  switch (archive.flavour) {
    case NsisFlavour::Nsis1:
      if (n <= 65) return kNsis1Map[n] < 0 ? n : kNsis1Map[n];
      return n;
    case NsisFlavour::Nsis2:
    case NsisFlavour::Nsis3:
      if (!archive.log_build || n < 63) return n;
      return n == 63 ? 70 : n - 1;
    case NsisFlavour::Park:
      break;
  }
  // Park numbering leaves numbers below 44 unchanged. Variants 1 and 2 take out one hole each at
  // 44, then 58 and 59 are holes, then log builds have a hole at 63. Any result of 68 or more has
  // no row. Example: variant 2, stored 66 becomes 65, then 64, then 62 (EW_WRITEUNINSTALLER).
  if (n < 44) return n;
  if (archive.park_variant == 1 || archive.park_variant == 2) {
    if (n == 44) return std::nullopt;
    --n;
    // In variant 2 the hole test repeats on the already lowered number, so stored 45 is the second
    // hole.
    if (archive.park_variant == 2) {
      if (n == 44) return std::nullopt;
      --n;
    }
  }
  if (n < 58) return n;
  if (n == 58 || n == 59) return std::nullopt;
  n -= 2;
  // Example for a log build of variant 0: stored 65 becomes 63, which is a hole, while stored 66
  // becomes 64 and then 63, EW_SECTIONSET.
  if (archive.log_build) {
    if (n == 63) return std::nullopt;
    if (n > 63) n = n - 1;  // the stored value - 3 after the two steps above
  }
  if (n >= 68) return std::nullopt;
  return n;
}

}  // namespace tarvok::nsis
