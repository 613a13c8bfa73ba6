/*
 * Turns strings from an NSIS header's string table into pieces (literal text, variables, shell
 * folders and language strings), then renders those pieces either as display text or as a relative
 * target path. decide_nsis_flavour scans the header first to pick the encoding and the code style.
 * detect_variable_layout then picks the builtin variable count, and it reads those choices through
 * string_context, so the archive's flavour, encoding and code style must already be set.
 * decode_nsis_string dispatches to an ANSI or a UTF-16 decoder, and both feed a PieceBuilder that
 * merges runs of plain text into single literals.
 */
#include "nsis/strings.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "codepage/decode.hpp"
#include "nsis/errors.hpp"
#include "nsis/opcodes.hpp"

namespace tarvok::nsis {
namespace {

// Variable names for the NSIS1 code style, indexed by the number in the code byte; numbers past
// these 34 become "$_k_" in nsis_variable_name.
constexpr std::array<std::string_view, 34> kNsis1Variables = {"$HWNDPARENT",  "$0",
                                                              "$1",           "$2",
                                                              "$3",           "$4",
                                                              "$5",           "$6",
                                                              "$7",           "$8",
                                                              "$9",           "$R0",
                                                              "$R1",          "$R2",
                                                              "$R3",          "$R4",
                                                              "$R5",          "$R6",
                                                              "$R7",          "$R8",
                                                              "$R9",          "$CMDLINE",
                                                              "$INSTDIR",     "$OUTDIR",
                                                              "$EXEDIR",      "$PROGRAMFILES",
                                                              "$SMPROGRAMS",  "$SMSTARTUP",
                                                              "$DESKTOP",     "$STARTMENU",
                                                              "$QUICKLAUNCH", "$TEMP",
                                                              "$WINDIR",      "$SYSDIR"};

// Builtin names for the other code styles, indexed by variable number. With 30 builtins, numbers
// from 27 up skip two slots, so "$EXEPATH" and "$EXEFILE" are never produced in that layout.
constexpr std::array<std::string_view, 32> kVariables = {
    "$0",       "$1",          "$2",      "$3",        "$4",    "$5",          "$6",
    "$7",       "$8",          "$9",      "$R0",       "$R1",   "$R2",         "$R3",
    "$R4",      "$R5",         "$R6",     "$R7",       "$R8",   "$R9",         "$CMDLINE",
    "$INSTDIR", "$OUTDIR",     "$EXEDIR", "$LANGUAGE", "$TEMP", "$PLUGINSDIR", "$EXEPATH",
    "$EXEFILE", "$HWNDPARENT", "$_CLICK", "$_OUTDIR"};

// CSIDL names by index; empty ones are invalid.
constexpr std::array<std::string_view, 62> kCsidl = {"DESKTOP",
                                                     "INTERNET",
                                                     "SMPROGRAMS",
                                                     "CONTROLS",
                                                     "PRINTERS",
                                                     "DOCUMENTS",
                                                     "FAVORITES",
                                                     "SMSTARTUP",
                                                     "RECENT",
                                                     "SENDTO",
                                                     "BITBUCKET",
                                                     "STARTMENU",
                                                     "",
                                                     "MUSIC",
                                                     "VIDEOS",
                                                     "",
                                                     "DESKTOP",
                                                     "DRIVES",
                                                     "NETWORK",
                                                     "NETHOOD",
                                                     "FONTS",
                                                     "TEMPLATES",
                                                     "STARTMENU",
                                                     "SMPROGRAMS",
                                                     "SMSTARTUP",
                                                     "DESKTOP",
                                                     "APPDATA",
                                                     "PRINTHOOD",
                                                     "LOCALAPPDATA",
                                                     "ALTSTARTUP",
                                                     "ALTSTARTUP",
                                                     "FAVORITES",
                                                     "INTERNET_CACHE",
                                                     "COOKIES",
                                                     "HISTORY",
                                                     "APPDATA",
                                                     "WINDIR",
                                                     "SYSDIR",
                                                     "PROGRAMFILES",
                                                     "PICTURES",
                                                     "PROFILE",
                                                     "SYSTEMX86",
                                                     "PROGRAMFILESX86",
                                                     "PROGRAMFILES_COMMON",
                                                     "PROGRAMFILES_COMMONX86",
                                                     "TEMPLATES",
                                                     "DOCUMENTS",
                                                     "ADMINTOOLS",
                                                     "ADMINTOOLS",
                                                     "CONNECTIONS",
                                                     "",
                                                     "",
                                                     "",
                                                     "MUSIC",
                                                     "PICTURES",
                                                     "VIDEOS",
                                                     "RESOURCES",
                                                     "RESOURCES_LOCALIZED",
                                                     "COMMON_OEM_LINKS",
                                                     "CDBURN_AREA",
                                                     "",
                                                     "COMPUTERSNEARME"};

// Bounds the UTF-16 code scan in decide_nsis_flavour to the first bytes of the string table; the
// ANSI scan further down is not bounded by it.
constexpr std::uint64_t kFlavourScanBytes = 4096;

// Both Utf16 and Utf16Park count as two-byte units here, which also doubles string offsets.
bool is_utf16(NsisEncoding encoding) {
  return encoding != NsisEncoding::Ansi;
}

struct AnsiCodes {
  std::uint8_t skip, variable, shell, language;
};
// NSIS3 marks skip, variable, shell folder and language with the low bytes 4 to 1; NSIS2 uses 0xFC
// to 0xFF. NSIS1 is decoded separately and does not use these values.
AnsiCodes ansi_codes(NsisCodeStyle style) {
  if (style == NsisCodeStyle::Nsis3) return {0x04, 0x03, 0x02, 0x01};
  return {0xFC, 0xFD, 0xFE, 0xFF};
}

// Tells registry_value_name where a value name ends; in NSIS1 every byte from 0xDD up is a code.
bool is_ansi_code(NsisCodeStyle style, std::uint8_t byte) {
  if (style == NsisCodeStyle::Nsis1) return byte >= 0xDD;
  const AnsiCodes c = ansi_codes(style);
  return byte == c.skip || byte == c.variable || byte == c.shell || byte == c.language;
}

// Joins the low 7 bits of each byte, low byte first; b1 = 0x85 and b2 = 0x81 give 5 | (1 << 7) =
// 133.
std::uint16_t operand_number(std::uint8_t b1, std::uint8_t b2) {
  return static_cast<std::uint16_t>((b1 & 0x7F) | ((b2 & 0x7F) << 7));
}

// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
void append_units(std::string& out, const std::vector<std::uint16_t>& units) {
  // A high surrogate followed by a low one is joined into one code point: D83D DE00 gives 0x10000
  // + (0x3D << 10) + 0x200 = 0x1F600.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::append(out, 0xFFFD);
    } else {
      utf8::append(out, u);
    }
  }
}

// ANSI text is taken as windows-1252, the code page NSIS compilers write for Western scripts;
// the five bytes that code page leaves undefined stay C1 controls.
std::string ansi_text(ByteView bytes) {
  return codepage::decode_replacing(codepage::Encoding::windows_1252, bytes);
}

// Collects plain ANSI bytes or UTF-16 units until a non-literal piece arrives, so each run of text
// becomes one LiteralPiece. No empty literal is ever emitted between two adjacent codes. finish
// moves the pieces out, so the builder is spent after it.
class PieceBuilder {
 public:
  void ansi_char(std::uint8_t byte) { ansi_.push_back(byte); }
  void unit(std::uint16_t u) { units_.push_back(u); }
  void piece(NsisStringPiece p) {
    flush();
    pieces_.push_back(std::move(p));
  }
  NsisPieces finish() {
    flush();
    return std::move(pieces_);
  }

 private:
  void flush() {
    literal_ += ansi_text(ansi_);
    ansi_.clear();
    append_units(literal_, units_);
    units_.clear();
    if (!literal_.empty()) pieces_.push_back(LiteralPiece{std::move(literal_)});
    literal_.clear();
  }
  std::string literal_;
  Bytes ansi_;
  std::vector<std::uint16_t> units_;
  NsisPieces pieces_;
};

// Nothing when the string runs past `max_units` bytes; `units` counts the bytes read.
std::optional<NsisPieces> decode_ansi(const NsisStringContext& ctx, std::uint64_t at,
                                      std::uint64_t max_units, std::uint64_t& units) {
  // The string ends at a zero byte or at the end of the header; an unterminated string is still
  // returned.
  const ByteView h = ctx.header;
  const std::uint64_t start = at;
  PieceBuilder out;
  while (at < h.size() && h[at] != 0) {
    // The count is taken before each byte, so the string fails only when a byte would fall at
    // index max_units or later. A string of exactly max_units bytes passes, and with max_units of
    // 0 only the empty string passes. Code and operand bytes count too.
    units = at - start;
    if (units >= max_units) return std::nullopt;
    const std::uint8_t byte = h[at++];
    // NSIS1: bytes below 0xDD are text, 0xFF escapes the next byte, and 0xDD to 0xFE are variables
    // numbered from zero. For example, 0xDE gives n = 1, which is "$0".
    if (ctx.code_style == NsisCodeStyle::Nsis1) {
      if (byte < 0xDD) {
        out.ansi_char(byte);
      } else if (byte == 0xFF) {
        // A trailing 0xFF at the end of the header is dropped.
        if (at < h.size()) out.ansi_char(h[at++]);
      } else {
        const std::uint32_t n = byte - 0xDD;
        out.piece(VariablePiece{static_cast<std::uint16_t>(n),
                                nsis_variable_name(ctx.builtin_variables, ctx.code_style, n)});
      }
      continue;
    }
    const AnsiCodes c = ansi_codes(ctx.code_style);
    // The byte after a skip code is text even when it equals one of the codes.
    if (byte == c.skip) {
      if (at < h.size()) out.ansi_char(h[at++]);
      continue;
    }
    if (byte != c.variable && byte != c.shell && byte != c.language) {
      out.ansi_char(byte);
      continue;
    }
    // A code without both operand bytes ends the string, and the code itself is dropped.
    if (h.size() - at < 2) break;
    const std::uint8_t b1 = h[at];
    const std::uint8_t b2 = h[at + 1];
    at += 2;
    if (byte == c.shell) {
      // The raw operand bytes are kept beside the decoded folder so an unrecognised folder can
      // still be rendered.
      out.piece(ShellPiece{decode_shell_folder(ctx, b1, b2), b1, b2});
    } else if (byte == c.variable) {
      const std::uint16_t n = operand_number(b1, b2);
      out.piece(VariablePiece{n, nsis_variable_name(ctx.builtin_variables, ctx.code_style, n)});
    } else {
      out.piece(LanguagePiece{operand_number(b1, b2)});
    }
  }
  units = at - start;
  return out.finish();
}

// Nothing when the string runs past `max_units` units; `units` counts the units read.
std::optional<NsisPieces> decode_utf16(const NsisStringContext& ctx, std::uint64_t at,
                                       std::uint64_t max_units, std::uint64_t& units) {
  const ByteReader h(ctx.header);
  const bool park = ctx.encoding == NsisEncoding::Utf16Park;
  const std::uint64_t start = at;
  PieceBuilder out;
  while (true) {
    // A unit that cannot be read because it lies past the header ends the string, just as a zero
    // unit does.
    const auto read = h.u16le(at);
    if (!read || *read == 0) break;
    units = (at - start) / 2;
    if (units >= max_units) return std::nullopt;
    const std::uint16_t unit = *read;
    at += 2;
    // Park marks codes with 0xE000 to 0xE003. The other UTF-16 form uses units 1 to 4, in the same
    // order as the NSIS3 ANSI bytes (4 skip, 3 variable, 2 shell, 1 language).
    const bool code = park ? (unit >= 0xE000 && unit <= 0xE003) : (unit >= 1 && unit <= 4);
    if (!code) {
      out.unit(unit);
      continue;
    }
    const auto read_operand = h.u16le(at);
    if (!read_operand) break;
    const std::uint16_t operand = *read_operand;
    at += 2;
    // In Park strings a zero operand ends the string; in the other form a zero operand is used as
    // is.
    if (park && operand == 0) break;
    const int kind = park ? unit - 0xE000 : 4 - unit;  // 0 skip, 1 variable, 2 shell, 3 language
    // Park numbers take the low 15 bits: 0x8005 gives 5. The other form joins 7 bits of each byte
    // as operand_number does: 0x8185 gives 5 | (1 << 7) = 133.
    const auto number = static_cast<std::uint16_t>(
        park ? (operand & 0x7FFF) : ((operand & 0x7F) | (((operand >> 8) & 0x7F) << 7)));
    const auto lo = static_cast<std::uint8_t>(operand & 0xFF);
    const auto hi = static_cast<std::uint8_t>(operand >> 8);
    switch (kind) {
      case 0:
        // After a skip code the operand unit is taken as text.
        out.unit(operand);
        break;
      case 1:
        out.piece(VariablePiece{number,
                                nsis_variable_name(ctx.builtin_variables, ctx.code_style, number)});
        break;
      case 2:
        out.piece(ShellPiece{decode_shell_folder(ctx, lo, hi), lo, hi});
        break;
      default:
        out.piece(LanguagePiece{number});
        break;
    }
  }
  units = (at - start) / 2;
  return out.finish();
}

// The registry value name of a shell folder: up to a zero, a code, or the end of the header.
std::string registry_value_name(const NsisStringContext& ctx, std::uint64_t at) {
  // Reads a registry value name without interpreting codes, stopping at the first code or zero
  // instead.
  const ByteView h = ctx.header;
  std::string name;
  if (!is_utf16(ctx.encoding)) {
    const std::uint64_t start = at;
    while (at < h.size() && h[at] != 0 && !is_ansi_code(ctx.code_style, h[at])) ++at;
    return ansi_text(h.subspan(start, at - start));
  }
  const ByteReader reader(h);
  for (auto unit = reader.u16le(at); unit; at += 2, unit = reader.u16le(at)) {
    const std::uint16_t u = *unit;
    // Units below 5 cover both the terminator and the NSIS3 codes; Park codes stop the name too.
    if (u < 5 || (u >= 0xE000 && u <= 0xE003)) break;
    // Surrogates are dropped here rather than paired, so a character outside the BMP disappears
    // from the name.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    utf8::append(name, u);
  }
  return name;
}

// Out-of-range and blank entries both come back empty, which decode_shell_folder reads as "no
// folder at this index".
std::string_view csidl_name(std::uint8_t index) {
  return index < kCsidl.size() ? kCsidl[index] : std::string_view{};
}

// For example, a CSIDL folder named APPDATA shows as "$APPDATA" and a 64-bit ProgramFiles folder
// as "$PROGRAMFILES64". An unsupported folder shows its two raw bytes.
std::string shell_display(const ShellPiece& s) {
  const std::string_view wide = s.folder.wide ? "64" : "";
  switch (s.folder.kind) {
    case ShellFolderKind::Csidl:
      return "$" + s.folder.name;
    case ShellFolderKind::ProgramFiles:
      return fmt::format("$PROGRAMFILES{}", wide);
    case ShellFolderKind::CommonFiles:
      return fmt::format("$COMMONFILES{}", wide);
    case ShellFolderKind::Registry:
      return "$_ERROR_UNSUPPORTED_VALUE_REGISTRY_(" + s.folder.name + ")";
    case ShellFolderKind::Unsupported:
      break;
  }
  return fmt::format("$_ERROR_UNSUPPORTED_SHELL_[{},{}]", s.a, s.b);
}

// Produces path-safe forms of the same folders, such as "_APPDATA" or "_reg64_<name>", with an
// underscore in place of the dollar sign.
std::string shell_path(const ShellPiece& s) {
  const std::string_view wide = s.folder.wide ? "64" : "";
  switch (s.folder.kind) {
    case ShellFolderKind::Csidl:
      return "_" + s.folder.name;
    case ShellFolderKind::ProgramFiles:
      return fmt::format("_PROGRAMFILES{}", wide);
    case ShellFolderKind::CommonFiles:
      return fmt::format("_COMMONFILES{}", wide);
    case ShellFolderKind::Registry:
      return (s.folder.wide ? "_reg64_" : "_reg_") + s.folder.name;
    case ShellFolderKind::Unsupported:
      break;
  }
  return fmt::format("_shell_{}_{}", s.a, s.b);
}

std::string variable_path(const VariablePiece& v) {
  // This switch looks only at the number, whatever the code style. In kVariables order, 21 and 22
  // are $INSTDIR and $OUTDIR, which add nothing to the path.
  switch (v.number) {
    case 21:
    case 22:
      return "";
    case 23:
      return "_exedir";
    case 25:
      return "_temp";
    case 26:
      return "_plugins";
    default:
      break;
  }
  // Other names lose everything up to and including the first '$' and get an underscore instead:
  // "$R0" becomes "_R0" and "$_3_" becomes "__3_".
  const std::size_t dollar = v.name.find('$');
  return "_" + (dollar == std::string::npos ? v.name : v.name.substr(dollar + 1));
}

}  // namespace

FlavourFacts decide_nsis_flavour(const NsisArchive& archive) {
  const ByteView h = archive.header;
  const std::uint64_t strings = archive.blocks[kStrings].offset;
  NsisEncoding scanned = NsisEncoding::Ansi;
  // A string table that opens with two zero bytes, with at least four bytes left, is taken as
  // UTF-16. The first code unit found then picks plain UTF-16 (units 1 to 4) or Park (0xE000 to
  // 0xE003). With neither, it stays plain UTF-16.
  if (strings < h.size() && h.size() - strings >= 4 && h[strings] == 0 && h[strings + 1] == 0) {
    scanned = NsisEncoding::Utf16;
    const std::uint64_t end =
        strings + std::min<std::uint64_t>(h.size() - strings, kFlavourScanBytes);
    // The reader is cut at the scan limit, so has() stops the loop there and the dereference below
    // always has a value.
    const ByteReader table(h.first(static_cast<std::size_t>(end)));
    for (std::uint64_t at = strings + 2; table.has(at, 2); at += 2) {
      const std::uint16_t u = *table.u16le(at);
      if (u >= 1 && u <= 4) break;
      if (u >= 0xE000 && u <= 0xE003) {
        scanned = NsisEncoding::Utf16Park;
        break;
      }
    }
  }
  // The checks run in order of precedence. A V1 layout is NSIS1 ANSI whatever the scan found,
  // while the nsisinstall magic keeps the scanned encoding under NSIS1 codes.
  if (archive.layout == NsisLayout::V1) {
    return {NsisFlavour::Nsis1, NsisEncoding::Ansi, NsisCodeStyle::Nsis1};
  }
  if (archive.first_header.nsisinstall_magic) {
    return {NsisFlavour::Nsis1, scanned, NsisCodeStyle::Nsis1};
  }
  if (scanned == NsisEncoding::Utf16Park) {
    return {NsisFlavour::Park, NsisEncoding::Utf16Park, NsisCodeStyle::Nsis2};
  }
  if (scanned == NsisEncoding::Utf16)
    return {NsisFlavour::Nsis3, NsisEncoding::Utf16, NsisCodeStyle::Nsis3};
  // For ANSI tables, a zero followed by 0x03 and a byte with the high bit set is read as an NSIS3
  // variable code opening a string; it selects NSIS3 codes over NSIS2.
  if (strings < h.size()) {
    const ByteView table = h.subspan(static_cast<std::size_t>(strings));
    for (std::size_t i = 0; i + 2 < table.size(); ++i) {
      if (table[i] == 0 && table[i + 1] == 0x03 && table[i + 2] >= 0x80) {
        return {NsisFlavour::Nsis3, NsisEncoding::Ansi, NsisCodeStyle::Nsis3};
      }
    }
  }
  return {NsisFlavour::Nsis2, NsisEncoding::Ansi, NsisCodeStyle::Nsis2};
}

std::uint32_t detect_variable_layout(const NsisArchive& archive) {
  // Only NSIS2 archives are probed; every other flavour keeps 32 builtins. The result maps layouts
  // 0, 1 and 2 to 29, 30 and 32.
  int layout = 2;
  if (archive.flavour == NsisFlavour::Nsis2) {
    NsisStringContext ctx = string_context(archive);
    // Names are built with 32 builtins assumed, but is_variable compares raw numbers, so the probe
    // does not depend on the layout it is detecting.
    ctx.builtin_variables = 32;
    auto single_variable = [&](std::int32_t offset, std::uint32_t number) {
      auto pieces = decode_nsis_string(ctx, offset);
      return pieces && pieces->size() == 1 && is_variable(pieces->front(), number);
    };
    const BlockHeader entries = archive.blocks[kEntries];
    // Scanning stops at the first entry that cannot be read. A match on the first pattern with
    // first parameter 29 settles on 29 builtins at once. Otherwise either pattern lowers the
    // result to 30, and nothing raises it back.
    for (std::int64_t i = 0; i < entries.count; ++i) {
      const auto e = script_entry(archive, static_cast<std::uint64_t>(i), 28);
      if (!e) break;
      if (e->opcode() == 35 && single_variable(e->param(1), 27)) {
        layout = 1;
        if (e->param(0) == 29) {
          layout = 0;
          break;
        }
      } else if (e->opcode() == 25 && e->param(0) == 29 && e->param(2) == 0 && e->param(3) == 0 &&
                 single_variable(e->param(1), 22)) {
        layout = 1;
      }
    }
  }
  return layout == 0 ? 29 : layout == 1 ? 30 : 32;
}

// Every field comes from the archive, so decide_nsis_flavour and detect_variable_layout must have
// filled them before this is used for decoding.
NsisStringContext string_context(const NsisArchive& archive) {
  return {archive.header, archive.blocks[kStrings].offset, archive.encoding, archive.code_style,
          archive.builtin_variables};
}

BoundedPieces decode_nsis_string(const NsisStringContext& ctx, std::int32_t offset,
                                 std::uint64_t max_units) {
  BoundedPieces out;
  // Negative offsets are not table positions. NSIS1 reads them as an empty string, and from -1
  // down to -65536 they are language strings numbered ~offset: -1 gives 0 and -65536 gives 65535.
  // Below that, no pieces are returned and too_long stays false.
  if (offset < 0) {
    if (ctx.code_style == NsisCodeStyle::Nsis1) {
      out.pieces = NsisPieces{};
    } else if (offset >= -65536) {
      out.pieces = NsisPieces{
          LanguagePiece{static_cast<std::uint16_t>(~static_cast<std::uint32_t>(offset))}};
    }
    return out;
  }
  // Offsets count units, so in UTF-16 they are doubled to find the byte position.
  const std::uint64_t scale = is_utf16(ctx.encoding) ? 2 : 1;
  const std::uint64_t start = ctx.strings_offset + std::uint64_t(offset) * scale;
  // An offset past the header yields no pieces with too_long false, which sets it apart from a
  // string over the limit.
  if (start >= ctx.header.size()) return out;
  out.pieces = is_utf16(ctx.encoding) ? decode_utf16(ctx, start, max_units, out.units)
                                      : decode_ansi(ctx, start, max_units, out.units);
  // The decoders return nothing only when the limit is passed, so a missing result here always
  // means the string was too long.
  out.too_long = !out.pieces;
  return out;
}

Result<NsisPieces> decode_nsis_string(const NsisStringContext& ctx, std::int32_t offset) {
  // With no limit, only a bad offset can fail; the error reports the offset reinterpreted as
  // unsigned.
  BoundedPieces got = decode_nsis_string(ctx, offset, UINT64_MAX);
  if (!got.pieces) return fail(string_offset(static_cast<std::uint32_t>(offset)));
  return std::move(*got.pieces);
}

std::string nsis_variable_name(std::uint32_t count, NsisCodeStyle style, std::uint32_t n) {
  // NSIS1 numbers past its table continue from zero: n = 40 gives "$_6_".
  if (style == NsisCodeStyle::Nsis1) {
    if (n < kNsis1Variables.size()) return std::string(kNsis1Variables[n]);
    return fmt::format("$_{}_", n - kNsis1Variables.size());
  }
  // Numbers at or past the builtin count are renumbered from zero (count 32 and n = 35 give
  // "$_3_"). A number under the count that has no table entry keeps its own number.
  if (n < count) {
    const std::uint32_t index = (count == 30 && n >= 27) ? n + 2 : n;
    if (index < kVariables.size()) return std::string(kVariables[index]);
  }
  return fmt::format("$_{}_", n >= count ? n - count : n);
}

ShellFolder decode_shell_folder(const NsisStringContext& ctx, std::uint8_t a, std::uint8_t b) {
  // With the high bit set, the low six bits give the string-table offset of a registry value name
  // and bit 0x40 marks the 64-bit view. Two value names are recognised as standard folders, and in
  // this case `b` is never looked at.
  if (a & 0x80) {
    const std::uint64_t scale = is_utf16(ctx.encoding) ? 2 : 1;
    std::string name =
        registry_value_name(ctx, ctx.strings_offset + std::uint64_t(a & 0x3F) * scale);
    const bool wide = (a & 0x40) != 0;
    if (name == "ProgramFilesDir") return {ShellFolderKind::ProgramFiles, std::move(name), wide};
    if (name == "CommonFilesDir") return {ShellFolderKind::CommonFiles, std::move(name), wide};
    return {ShellFolderKind::Registry, std::move(name), wide};
  }
  // Otherwise `a` and then `b` are tried as CSIDL indices, and the first with a name wins. For
  // example, a = 12 (blank) and b = 26 give APPDATA.
  for (std::uint8_t index : {a, b}) {
    const std::string_view name = csidl_name(index);
    if (!name.empty()) return {ShellFolderKind::Csidl, std::string(name), false};
  }
  return {ShellFolderKind::Unsupported, {}, false};
}

std::string display_text(const NsisPieces& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (const auto* l = std::get_if<LiteralPiece>(&piece)) {
      out += l->text;
    } else if (const auto* v = std::get_if<VariablePiece>(&piece)) {
      out += v->name;
    } else if (const auto* s = std::get_if<ShellPiece>(&piece)) {
      out += shell_display(*s);
    } else {
      // The only other alternative is a language piece, shown as a reference such as "$(LSTR_3)".
      out += fmt::format("$(LSTR_{})", std::get<LanguagePiece>(piece).number);
    }
  }
  return out;
}

std::string display_path(const NsisPieces& pieces) {
  std::string text = display_text(pieces);
  // The install folder itself names no file either.
  if (text::iequals_ascii(text, "$INSTDIR")) return "file";
  // A leading "$INSTDIR\" is matched ignoring case and removed with any extra backslashes after
  // it, so "$INSTDIR\\bin\a.exe" becomes "bin\a.exe". An empty result falls back to "file".
  if (text.size() >= 9 && text::iequals_ascii(std::string_view(text).substr(0, 9), "$INSTDIR\\")) {
    std::size_t cut = 9;
    while (cut < text.size() && text[cut] == '\\') ++cut;
    text.erase(0, cut);
  }
  return text.empty() ? "file" : text;
}

std::string target_path(const NsisPieces& pieces) {
  std::string t;
  for (const auto& piece : pieces) {
    if (const auto* l = std::get_if<LiteralPiece>(&piece)) {
      t += l->text;
    } else if (const auto* v = std::get_if<VariablePiece>(&piece)) {
      t += variable_path(*v);
    } else if (const auto* s = std::get_if<ShellPiece>(&piece)) {
      t += shell_path(*s);
    } else {
      t += fmt::format("_lang_{}", std::get<LanguagePiece>(piece).number);
    }
  }
  // The joined text is split on both slash kinds and rebuilt with '/'. A leading drive such as
  // "C:" is dropped only as the first part, empty and "." parts vanish, and ".." becomes "_". For
  // example, variable 21 followed by "\..\x" gives "_/x".
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // Using <= lets the part after the last separator be handled, and turns empty text into one
  // empty part that yields "".
  while (start <= t.size()) {
    std::size_t end = t.find_first_of("\\/", start);
    if (end == std::string::npos) end = t.size();
    std::string_view part = std::string_view(t).substr(start, end - start);
    start = end + 1;
    const bool was_first = first;
    first = false;
    if (was_first && part.size() == 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part == ".." ? std::string_view("_") : part;
  }
  return out;
}

// Matches only variable pieces, by raw number, whatever name was attached.
bool is_variable(const NsisStringPiece& piece, std::uint32_t number) {
  const auto* v = std::get_if<VariablePiece>(&piece);
  return v && v->number == number;
}

}  // namespace tarvok::nsis
