/*
 * Tests of NSIS string decoding: how the flavour, encoding and code style are read from a string
 * table, how each encoding and code style turns table bytes into display text and a target path,
 * how Windows-1252 text and registry-based shell folders come out, how variables are named and
 * paths rendered, and how NSIS 2 variable layouts are detected. Small helpers build a decoding
 * context over a raw table, or wrap a table in a builder-made header. Each decoded string is then
 * compared as one "display | target" string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/le.hpp"
#include "nsis/strings.hpp"
#include "nsis_builder.hpp"

namespace tarvok::nsis {
namespace {

// Offset 0, ANSI, the given style, and 32, the same value that detect_variable_layout yields for
// NSIS 3 below.
NsisStringContext ansi(const Bytes& table, NsisCodeStyle style = NsisCodeStyle::Nsis2) {
  return {table, 0, NsisEncoding::Ansi, style, 32};
}

// Each unit is packed little-endian, so wide({0, 'a'}) gives the bytes 00 00 61 00.
Bytes wide(std::initializer_list<std::uint16_t> units) {
  Bytes out;
  for (auto u : units) le::put_u16(out, u);
  return out;
}

// Returns the error text when decoding fails, so refusals and successes can be checked with the
// same EXPECT_EQ.
std::string shown(const NsisStringContext& ctx, std::int32_t offset) {
  auto pieces = decode_nsis_string(ctx, offset);
  if (!pieces) return pieces.error().text();
  return display_text(*pieces) + " | " + target_path(*pieces);
}

// An archive whose header is the builder's NSIS 2/3 layout with this string table.
NsisArchive with_strings(const Bytes& table, bool unicode = false) {
  test::NsisScriptBuilder script;
  script.unicode = unicode;
  script.strings = table;
  NsisArchive archive;
  archive.header = script.build_common();
  // The builder's header has no entries here, so the string table starts at offset 68. Compare the
  // 68 + 28 used when one entry comes first.
  archive.blocks[kStrings] = {68, 1};
  return archive;
}

TEST(NsisStrings, FlavourFromTheStringTable) {
  struct Case {
    std::string name;
    Bytes table;
    bool old_magic;
    NsisFlavour flavour;
    NsisEncoding encoding;
    NsisCodeStyle style;
  };
  // 0x03 counts as an NSIS 3 code only when the next byte is 0x80 or above: 0x7F after it falls
  // back to NSIS 2.
  const std::vector<Case> cases = {
      {"park", wide({0, 'a', 0xE001, 0x0015, 0}), false, NsisFlavour::Park, NsisEncoding::Utf16Park,
       NsisCodeStyle::Nsis2},
      {"utf-16 codes", wide({0, 'a', 3, 0x8095, 0}), false, NsisFlavour::Nsis3, NsisEncoding::Utf16,
       NsisCodeStyle::Nsis3},
      {"utf-16 plain", wide({0, 'a', 'b', 0}), false, NsisFlavour::Nsis3, NsisEncoding::Utf16,
       NsisCodeStyle::Nsis3},
      {"ansi nsis 3",
       {'x', 0, 3, 0x95, 0x80, 0},
       false,
       NsisFlavour::Nsis3,
       NsisEncoding::Ansi,
       NsisCodeStyle::Nsis3},
      {"ansi nsis 3, lowest operand byte",
       {'x', 0, 3, 0x80, 0x80, 0},
       false,
       NsisFlavour::Nsis3,
       NsisEncoding::Ansi,
       NsisCodeStyle::Nsis3},
      {"ansi, 0x03 before a byte below 0x80",
       {'x', 0, 3, 0x7F, 0x80, 0},
       false,
       NsisFlavour::Nsis2,
       NsisEncoding::Ansi,
       NsisCodeStyle::Nsis2},
      {"ansi nsis 2",
       {'x', 0, 0xFD, 0x95, 0x80, 0},
       false,
       NsisFlavour::Nsis2,
       NsisEncoding::Ansi,
       NsisCodeStyle::Nsis2},
      {"old magic", wide({0, 'a', 0}), true, NsisFlavour::Nsis1, NsisEncoding::Utf16,
       NsisCodeStyle::Nsis1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsisArchive archive = with_strings(c.table);
    // The old magic alone decides NSIS 1, even over a table that otherwise reads as UTF-16.
    archive.first_header.nsisinstall_magic = c.old_magic;
    const FlavourFacts facts = decide_nsis_flavour(archive);
    EXPECT_EQ(facts.flavour, c.flavour);
    EXPECT_EQ(facts.encoding, c.encoding);
    EXPECT_EQ(facts.code_style, c.style);
  }
}

TEST(NsisStrings, DecodesEachEncodingAndCodeStyle) {
  // Offset 0: 'a', then FD 95 80 for $INSTDIR, then 'b'. Offset 6: FC keeps FD as a character.
  // Offset 10: FF 81 80 is a language string. Offset 14: FE with two operand bytes is a shell
  // folder. Offset 18: FD is missing its second operand byte.
  const Bytes nsis2 = {'a',  0xFD, 0x95, 0x80, 'b',  0,  0xFC, 0xFD, 'c',  0,
                       0xFF, 0x81, 0x80, 0,    0xFE, 12, 15,   0,    0xFD, 0x82};
  // Variables show in the display text, but $INSTDIR adds nothing to the target path.
  EXPECT_EQ(shown(ansi(nsis2), 0), "a$INSTDIRb | ab");
  EXPECT_EQ(shown(ansi(nsis2), 6),
            "\xC3\xBD"
            "c | \xC3\xBD"
            "c");  // skip code: 0xFD is a character
  EXPECT_EQ(shown(ansi(nsis2), 10), "$(LSTR_1) | _lang_1");
  EXPECT_EQ(shown(ansi(nsis2), 14), "$_ERROR_UNSUPPORTED_SHELL_[12,15] | _shell_12_15");
  EXPECT_EQ(shown(ansi(nsis2), 18), " | ");  // operands cut off by the end of the header
  // Negative offsets name language strings: -1 is LSTR_0 and -65536 is LSTR_65535. One further is
  // refused, with the offset printed as unsigned.
  EXPECT_EQ(shown(ansi(nsis2), -1), "$(LSTR_0) | _lang_0");
  EXPECT_EQ(shown(ansi(nsis2), -65536), "$(LSTR_65535) | _lang_65535");
  EXPECT_EQ(shown(ansi(nsis2), -65537), "string table offset 0xFFFEFFFF is out of range");
  // 20 is the table's length, the first offset past its end.
  EXPECT_EQ(shown(ansi(nsis2), 20), "string table offset 0x00000014 is out of range");

  // In the NSIS 3 style, 3 takes a variable operand, 2 takes a shell folder and 4 keeps the next
  // byte as a character.
  const Bytes nsis3 = {3, 0x9A, 0x80, '\\', 'x', 0, 2, 0x25, 0x25, 0, 4, 3, 0};
  EXPECT_EQ(shown(ansi(nsis3, NsisCodeStyle::Nsis3), 0), "$PLUGINSDIR\\x | _plugins/x");
  EXPECT_EQ(shown(ansi(nsis3, NsisCodeStyle::Nsis3), 6), "$SYSDIR | _SYSDIR");
  EXPECT_EQ(shown(ansi(nsis3, NsisCodeStyle::Nsis3), 10), "\x03 | \x03");

  // Each NSIS 1 code is one byte, and 0xFF before 0xF3 keeps that byte as the character ó.
  const Bytes nsis1 = {0xF3, '\\', 'a', 0xFF, 0xF3, 0xDD, 0xFE, 0};
  const auto style1 = ansi(nsis1, NsisCodeStyle::Nsis1);
  EXPECT_EQ(shown(style1, 0),
            "$INSTDIR\\a\xC3\xB3$HWNDPARENT$SYSDIR | a\xC3\xB3_HWNDPARENT_SYSDIR");
  // In the NSIS 1 style, a negative offset gives empty text rather than a language string.
  EXPECT_EQ(shown(style1, -5), " | ");

  // The lone surrogate 0xD800 becomes U+FFFD, 4 keeps the following 3 as a character, and 1 with
  // operand 0x8081 names language string 1.
  const Bytes utf16 = wide({3, 0x8095, '\\', 0xD800, 'x', 4, 3, 1, 0x8081, 0});
  const NsisStringContext u{utf16, 0, NsisEncoding::Utf16, NsisCodeStyle::Nsis3, 32};
  EXPECT_EQ(shown(u, 0), "$INSTDIR\\\xEF\xBF\xBDx\x03$(LSTR_1) | \xEF\xBF\xBDx\x03_lang_1");
  // Numbers of 128 and above take their high bits from the operand's high byte.
  const Bytes high = wide({3, 0x81C8, 1, 0x8280, 0});
  const NsisStringContext h{high, 0, NsisEncoding::Utf16, NsisCodeStyle::Nsis3, 32};
  // Operand 0x8280 is 2 * 128 + 0 = 256. Operand 0x81C8 is 1 * 128 + 0x48 = 200, which is shown as
  // $_168_, 200 less the context's 32, just as nsis_variable_name(32, Nsis3, 40) gives $_8_.
  EXPECT_EQ(shown(h, 0), "$_168_$(LSTR_256) | __168__lang_256");
  // 0xE000 keeps the next 0xE001 as the character U+E001. The final 0xE001 meets the terminating
  // zero, so 'z' is never reached.
  const Bytes park = wide({0xE001, 0x0015, 0xE000, 0xE001, 0xE003, 0x0002, 0xE001, 0, 'z', 0});
  const NsisStringContext p{park, 0, NsisEncoding::Utf16Park, NsisCodeStyle::Nsis2, 32};
  EXPECT_EQ(shown(p, 0), "$INSTDIR\xEE\x80\x81$(LSTR_2) | \xEE\x80\x81_lang_2");
  EXPECT_EQ(shown(p, 1000), "string table offset 0x000003E8 is out of range");
  // In Park encoding the operand is the whole word: 0x00C8 is variable 200 and 0x4100 is 16640,
  // with no 7-bit split.
  const Bytes park_high = wide({0xE001, 0x00C8, 0xE003, 0x4100, 0});
  EXPECT_EQ(shown({park_high, 0, NsisEncoding::Utf16Park, NsisCodeStyle::Nsis2, 32}, 0),
            "$_168_$(LSTR_16640) | __168__lang_16640");
}

TEST(NsisStrings, AnsiTextIsWindows1252) {
  // price€…™.txt; 0x81 and 0x9D are undefined in the code page and stay C1 controls.
  const Bytes table = {'p', 'r', 'i', 'c', 'e',  0x80, 0x85, 0x99, '.',
                       't', 'x', 't', 0,   0x81, 0x9D, 0xC9, 0};
  const std::string price =
      "price\xE2\x82\xAC\xE2\x80\xA6\xE2\x84\xA2"
      ".txt";
  for (const NsisCodeStyle style :
       {NsisCodeStyle::Nsis1, NsisCodeStyle::Nsis2, NsisCodeStyle::Nsis3}) {
    SCOPED_TRACE(static_cast<int>(style));
    EXPECT_EQ(shown(ansi(table, style), 0), price + " | " + price);
    // The same bytes decode alike in every code style, because none of 0x80 to 0x99 or 0xC9 is a
    // code in ANSI text.
    EXPECT_EQ(shown(ansi(table, style), 13), "\xC2\x81\xC2\x9D\xC3\x89 | \xC2\x81\xC2\x9D\xC3\x89");
  }
  // Registry value names are ANSI text too.
  Bytes registry = {'D', 'i', 'r', 0x80, 0, 0xFE, 0x80, 0x80, 0};
  // Offset 5 is FE 80 80, a registry value whose name is read from offset 0, "Dir€".
  EXPECT_EQ(shown(ansi(registry), 5),
            "$_ERROR_UNSUPPORTED_VALUE_REGISTRY_(Dir\xE2\x82\xAC) | _reg_Dir\xE2\x82\xAC");
}

TEST(NsisStrings, ShellFoldersFromRegistryValues) {
  // Offsets 0 and 16: value names; 40: the strings that use them.
  Bytes table(64, 0);
  const std::string pf = "ProgramFilesDir";
  const std::string other = "AppDataDir";
  std::copy(pf.begin(), pf.end(), table.begin());
  std::copy(other.begin(), other.end(), table.begin() + 16);
  // In each first operand byte, 0x40 selects the 64-bit view and the low bits give the value
  // name's offset, 0 or 16.
  const Bytes uses = {0xFE, 0x80 | 0x40 | 0,  0x80, 0, 0xFE, 0x80 | 16, 0x80, 0,
                      0xFE, 0x80 | 0x40 | 16, 0x80, 0};
  std::copy(uses.begin(), uses.end(), table.begin() + 40);
  EXPECT_EQ(shown(ansi(table), 40), "$PROGRAMFILES64 | _PROGRAMFILES64");
  EXPECT_EQ(shown(ansi(table), 44),
            "$_ERROR_UNSUPPORTED_VALUE_REGISTRY_(AppDataDir) | _reg_AppDataDir");
  // An unknown value name stays unsupported in the display text, and the 64-bit view changes only
  // its target prefix, to _reg64_.
  EXPECT_EQ(shown(ansi(table), 48),
            "$_ERROR_UNSUPPORTED_VALUE_REGISTRY_(AppDataDir) | _reg64_AppDataDir");
  const NsisStringContext ctx = ansi(table);
  EXPECT_EQ(decode_shell_folder(ctx, 60, 5).name, "DOCUMENTS");  // 60 has no name, 5 does
  // Neither 62 nor 51 yields a name, so the folder is unsupported.
  EXPECT_EQ(decode_shell_folder(ctx, 62, 51).kind, ShellFolderKind::Unsupported);
}

TEST(NsisStrings, NamesAndRenderings) {
  // The first argument moves where the named variables end. With 30, index 28 is $_CLICK. With 29,
  // index 28 is $EXEFILE and 29 is already the numbered $_0_.
  EXPECT_EQ(nsis_variable_name(30, NsisCodeStyle::Nsis2, 27), "$HWNDPARENT");
  EXPECT_EQ(nsis_variable_name(30, NsisCodeStyle::Nsis2, 28), "$_CLICK");
  EXPECT_EQ(nsis_variable_name(29, NsisCodeStyle::Nsis2, 28), "$EXEFILE");
  EXPECT_EQ(nsis_variable_name(29, NsisCodeStyle::Nsis2, 29), "$_0_");
  EXPECT_EQ(nsis_variable_name(32, NsisCodeStyle::Nsis3, 31), "$_OUTDIR");
  EXPECT_EQ(nsis_variable_name(32, NsisCodeStyle::Nsis3, 40), "$_8_");
  EXPECT_EQ(nsis_variable_name(32, NsisCodeStyle::Nsis1, 33), "$SYSDIR");
  EXPECT_EQ(nsis_variable_name(32, NsisCodeStyle::Nsis1, 34), "$_0_");

  const NsisPieces instdir = {VariablePiece{21, "$INSTDIR"}};
  struct Case {
    NsisPieces pieces;
    std::string display_path;
    std::string target_path;
  };
  // The display path drops a leading install-dir prefix in any case, even as literal text, and
  // shows "file" when nothing is left. The target path keeps literal text but collapses doubled
  // separators, drops "." and the drive, turns ".." into "_", and maps other variables to
  // underscore names.
  const std::vector<Case> cases = {
      {{LiteralPiece{"$instdir\\\\app\\x.exe"}}, "app\\x.exe", "$instdir/app/x.exe"},
      {instdir, "file", ""},
      {{LiteralPiece{"$InstDir\\\\"}}, "file", "$InstDir"},
      {{}, "file", ""},
      {{LiteralPiece{"C:\\Temp\\..\\x.exe"}}, "C:\\Temp\\..\\x.exe", "Temp/_/x.exe"},
      {{VariablePiece{21, "$INSTDIR"}, LiteralPiece{"\\bin\\.\\a.dll"}},
       "bin\\.\\a.dll",
       "bin/a.dll"},
      {{VariablePiece{23, "$EXEDIR"}, LiteralPiece{"/x"}}, "$EXEDIR/x", "_exedir/x"},
      {{VariablePiece{10, "$R0"}, LiteralPiece{"\\c:\\y"}}, "$R0\\c:\\y", "_R0/c:/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_path);
    EXPECT_EQ(display_path(c.pieces), c.display_path);
    EXPECT_EQ(target_path(c.pieces), c.target_path);
  }
}

TEST(NsisStrings, VariableLayoutOfNsis2Scripts) {
  struct Case {
    std::string name;
    std::int32_t opcode;
    std::int32_t var;
    std::uint8_t variable_in_string;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"assign from 22", 25, 29, 22, 30},
      {"assign from 21", 25, 29, 21, 32},
      {"dialog item 27 into 29", 35, 29, 27, 29},
      {"dialog item 27 into 3", 35, 3, 27, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NsisScriptBuilder script;
    // For variable 22 the string is FD 96 80, a single variable code.
    const Bytes code = {0xFD, static_cast<std::uint8_t>(0x80 | c.variable_in_string), 0x80};
    const auto text = script.add_raw(code);
    // The first parameter is the variable written and the second is the string's offset.
    script.entry(c.opcode, {c.var, text, 0, 0, 0, 0});
    NsisArchive archive;
    archive.header = script.build_common();
    archive.blocks[kEntries] = {68, 1};
    // The strings follow the one 28-byte entry: an opcode plus six 4-byte parameters.
    archive.blocks[kStrings] = {68 + 28, 1};
    archive.flavour = NsisFlavour::Nsis2;
    EXPECT_EQ(detect_variable_layout(archive), c.expected);
    // For NSIS 3 the layout is 32 whatever the script holds.
    archive.flavour = NsisFlavour::Nsis3;
    EXPECT_EQ(detect_variable_layout(archive), 32u);
  }
}

}  // namespace
}  // namespace tarvok::nsis
