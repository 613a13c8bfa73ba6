/*
 * Tests the import and icon fingerprints of PE images. The import tests drive `feature_code_v1`
 * and `feature_code_v2` with hand-built `ImportedDll` lists, and check the helpers behind them:
 * extension stripping, ordinal lookup and lower-casing. The icon tests write a resource section
 * into a minimal PE, with icon entries of type 3 and one group of type 14. They then parse the
 * sections and check which icon `icon_code` hashes, or that it gives none. A last test compares
 * both fingerprints of real fixtures against values recorded in `expected.json`.
 */
#include "authenticode/fingerprint.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authenticode/ordinal_tables.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "fixture_files.hpp"
#include "pe_fixture.hpp"

namespace tarvok::fingerprint {
namespace {

// Expected v1 codes are written as the plain comma-joined item list and hashed here, so each case
// shows what goes into the MD5.
std::string md5_of(std::string_view text) {
  return encoding::hex(crypto::md5(as_bytes(text)));
}

ImportedDll dll(std::string name, std::vector<ImportItem> items) {
  return {std::move(name), std::move(items)};
}

// The cases show where the two codes differ. v1 lower-cases, names known ordinals from a table and
// keeps a non-stripped extension: "plugin.dat.run". v2 keeps the case and the ordinal number, and
// drops the extension: "plugin.Run".
TEST(FeatureCodes, NamesAndOrdinals) {
  struct Case {
    const char* name;
    std::vector<ImportedDll> imports;
    std::string v1_items;  // before hashing
    std::string v2;
  };
  const std::vector<Case> cases = {
      {"by name",
       {dll("KERNEL32.dll", {std::string("ExitProcess"), std::string("GetLastError")})},
       "kernel32.exitprocess,kernel32.getlasterror",
       "KERNEL32.ExitProcess,KERNEL32.GetLastError"},
      {"known ordinal",
       {dll("WS2_32.dll", {std::uint16_t{115}})},
       "ws2_32.wsastartup",
       "WS2_32.115"},
      {"wsock32 uses the ws2_32 table",
       {dll("WSOCK32.dll", {std::uint16_t{115}})},
       "wsock32.wsastartup",
       "WSOCK32.115"},
      {"unknown ordinal", {dll("mydll.dll", {std::uint16_t{17}})}, "mydll.ord17", "mydll.17"},
      {"kept extension", {dll("plugin.dat", {std::string("Run")})}, "plugin.dat.run", "plugin.Run"},
      {"driver", {dll("driver.SYS", {std::string("Go")})}, "driver.go", "driver.Go"},
      {"no extension", {dll("LIB", {std::string("F")})}, "lib.f", "LIB.F"},
      {"several dlls",
       {dll("a.dll", {std::string("X")}),
        dll("OLEAUT32.dll", {std::uint16_t{2}, std::uint16_t{500}})},
       "a.x,oleaut32.sysallocstring,oleaut32.oacleanup",
       "a.X,OLEAUT32.2,OLEAUT32.500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_code_v1(c.imports), md5_of(c.v1_items));
    EXPECT_EQ(feature_code_v2(c.imports), c.v2);
  }
  // An empty import list gives the literal "null" in both versions, not a hash.
  EXPECT_EQ(feature_code_v1({}), "null");
  EXPECT_EQ(feature_code_v2({}), "null");
}

TEST(FeatureCodes, HelpersFollowTheirRules) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"msvcrt.dll", "msvcrt"}, {"driver.sys", "driver"},
      {"ctl.ocx", "ctl"},       {"plugin.dat", "plugin.dat"},
      {"noext", "noext"},       {"a.b.dll", "a.b"},
      {"x.DLL", "x.DLL"}};
  // Only the last extension is stripped, so "a.b.dll" gives "a.b". The match is case-sensitive, so
  // "x.DLL" stays whole.
  for (const auto& [in, out] : strip) EXPECT_EQ(strip_dll_extension(in), out) << in;

  EXPECT_EQ(ordinal_import_name("ws2_32.dll", 1), "accept");
  EXPECT_EQ(ordinal_import_name("ws2_32.dll", 151), "__wsafdisset");
  EXPECT_EQ(ordinal_import_name("ws2_32.dll", 500), "wep");
  EXPECT_EQ(ordinal_import_name("oleaut32.dll", 147), "variantchangetypeex");
  EXPECT_EQ(ordinal_import_name("oleaut32.dll", 452), "hwnd_userunmarshal64");
  EXPECT_EQ(ordinal_import_name("oleaut32.dll", 1), "ord1");
  // Ordinal lookup matches the module name exactly, so an upper-case name misses its table and
  // falls back to "ord" plus the number.
  EXPECT_EQ(ordinal_import_name("OLEAUT32.dll", 2), "ord2");  // callers lower-case
  EXPECT_EQ(ordinal_import_name("kernel32.dll", 2), "ord2");

  EXPECT_EQ(to_lower("KERNEL32.Dll"), "kernel32.dll");
  // Lower-casing has to reach non-ASCII letters in UTF-8, not only A to Z.
  EXPECT_EQ(to_lower("ÄÖÜ-ΣΑ-ДЖ"), "äöü-σα-дж");
}

TEST(FeatureCodes, OrdinalTablesCoverTheirRanges) {
  auto ole = ordinal_tables::oleaut32();
  auto ws = ordinal_tables::ws2_32();
  // The oleaut32 table starts at 2, not 1, which is why ordinal 1 above falls back to "ord1".
  EXPECT_EQ(ole.size(), 425u);
  EXPECT_EQ(ole.front().ordinal, 2);
  EXPECT_EQ(ole.back().ordinal, 500);
  EXPECT_TRUE(std::is_sorted(ole.begin(), ole.end(),
                             [](auto& a, auto& b) { return a.ordinal < b.ordinal; }));
  EXPECT_TRUE(
      std::is_sorted(ws.begin(), ws.end(), [](auto& a, auto& b) { return a.ordinal < b.ordinal; }));
  EXPECT_EQ(ws.front().ordinal, 1);
  EXPECT_EQ(ws.back().ordinal, 500);
}

// An image with one resource section holding a group of `widths` (ids 1..n) and the icons given.
struct IconImage {
  std::vector<std::uint8_t> widths;
  std::vector<std::pair<std::uint16_t, Bytes>> icons;  // id, data
};

// Writes a standard PE resource tree into the .rsrc section, whose raw data starts at file offset
// 0x200 and maps to RVA 0x1000. Each directory is a 16-byte header with its ID-entry count at
// offset 14, followed by 8-byte entries. Each leaf is a 16-byte data entry holding an RVA and a
// size. Directories are placed from 0x100 and data from 0x800, so everything must fit within the
// section.
Bytes build_icon_image(const IconImage& shape) {
  auto pe = test::simple_pe();
  pe.sections[0] = {".rsrc", 0x1000, 0x1000, 0x200, 0x1000};
  pe.directories[2] = {0x1000, 0x1000};
  Bytes b = test::build_pe(pe);
  const std::uint32_t root = 0x200;
  std::uint32_t next = 0x100;  // directory space, relative to the root
  auto directory = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
    const std::uint32_t at = next;
    // Only the ID-entry count is set; the named-entry count at offset 12 stays zero.
    test::put_u16(b, root + at + 14, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      test::put_u32(b, root + at + 16 + 8 * i, entries[i].first);
      test::put_u32(b, root + at + 20 + 8 * i, entries[i].second);
    }
    next += 16 + 8 * static_cast<std::uint32_t>(entries.size());
    return at;
  };
  std::uint32_t data_at = 0x800;  // relative to the root
  auto leaf = [&](const Bytes& data) {
    const std::uint32_t entry = next;
    next += 16;
    // A data entry holds an RVA, so the offset within the section is shifted by the section's RVA
    // 0x1000.
    test::put_u32(b, root + entry, 0x1000 + data_at);
    test::put_u32(b, root + entry + 4, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + root + data_at);
    data_at += static_cast<std::uint32_t>(data.size());
    return entry;
  };
  // Group entries are 14 bytes each; only the width at byte 0 and the icon id at byte 12 are
  // filled, so ids run from 1 to n.
  Bytes group = {0, 0, 1, 0, static_cast<std::uint8_t>(shape.widths.size()), 0};
  for (std::size_t i = 0; i < shape.widths.size(); ++i) {
    Bytes e(14, 0);
    e[0] = shape.widths[i];
    e[12] = static_cast<std::uint8_t>(i + 1);
    group.insert(group.end(), e.begin(), e.end());
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> icon_names;
  for (const auto& [id, data] : shape.icons) {
    const std::uint32_t lang = directory({{0x409, leaf(data)}});
    icon_names.push_back({id, 0x80000000u | lang});
  }
  const std::uint32_t icons_dir = directory(icon_names);
  const std::uint32_t group_lang = directory({{0x409, leaf(group)}});
  const std::uint32_t group_names = directory({{1, 0x80000000u | group_lang}});
  // The root must sit at offset 0 of the section, so it is built last by rewinding `next` to 0,
  // which the space reserved below 0x100 allows.
  next = 0;
  directory({{3, 0x80000000u | icons_dir}, {14, 0x80000000u | group_names}});
  return b;
}

// Sets the width, plane count and bit count of a header-like block. When there is room it zeroes
// byte 32, which the 32-byte case below shows is needed for a code.
Bytes dib(std::uint8_t width, std::size_t size) {
  Bytes d(size, 0x11);
  d[4] = width;
  d[12] = 1;
  d[14] = 32;
  if (size > 32) d[32] = 0;
  return d;
}

std::string code_of(const Bytes& image) {
  PeImage source(image);
  auto sections = parse_pe_sections(source);
  // Returning the error text or an empty string makes a failed parse show up as a mismatch with
  // the expected hash.
  if (!sections) return "sections: " + sections.error().text();
  auto code = icon_code(source, *sections);
  return code ? *code : "";
}

TEST(IconCode, ChoosesTheWidestIcon) {
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  const Bytes d48 = dib(48, 60);
  // Widths 16, 48, 0 and 48: the first 48 (id 2) is chosen.
  Bytes image =
      build_icon_image({{16, 48, 0, 48}, {{1, dib(16, 40)}, {2, d48}, {3, png}, {4, png}}});
  // The expected hash is over a one-image icon file: a header and a single entry with the chosen
  // DIB's width and size, then the DIB itself at offset 22, which is 6 plus 16.
  Bytes ico = {0, 0, 1, 0, 1, 0, 48, 48, 0, 0, 1, 0, 32, 0, 60, 0, 0, 0, 22, 0, 0, 0};
  ico.insert(ico.end(), d48.begin(), d48.end());
  EXPECT_EQ(code_of(image), encoding::hex(crypto::md5(ico)));

  Bytes png_image = build_icon_image({{32}, {{1, png}}});
  // A PNG icon is hashed as it is, without that wrapper.
  EXPECT_EQ(code_of(png_image), encoding::hex(crypto::md5(png)));
}

TEST(IconCode, UnusableIconsGiveNoCode) {
  struct Case {
    const char* name;
    IconImage shape;
  };
  const std::vector<Case> cases = {
      {"no icon with the chosen id", {{32}, {{7, dib(32, 40)}}}},
      {"DIB shorter than 33 bytes", {{32}, {{1, dib(32, 32)}}}},
      {"empty group", {{}, {{1, dib(32, 40)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = build_icon_image(c.shape);
    PeImage source(image);
    auto sections = parse_pe_sections(source);
    EXPECT_TRUE(sections);
    // Skipping the case keeps `*sections` from being read when parsing failed.
    if (!sections) continue;
    EXPECT_FALSE(icon_code(source, *sections));
  }
  Bytes no_resources = test::build_pe(test::simple_pe());
  PeImage source(no_resources);
  // A PE with no resource directory gives no code.
  EXPECT_FALSE(icon_code(source, *parse_pe_sections(source)));
}

TEST(FeatureCodes, FixturesMatchTheIndependentImportHash) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/files/expected.json");
  const auto expected = nlohmann::json::parse(in);
  for (const char* name : {"pe32.exe", "pe64.exe", "lib64.dll", "bare64.exe"}) {
    const Bytes image = test::read_fixture(name);
    auto imports = read_pe_imports_from_image(image);
    ASSERT_TRUE(imports) << name;
    // The v1 code is compared with an independently computed import hash, so its format must stay
    // the same as that hash's.
    EXPECT_EQ(feature_code_v1(*imports), expected[name]["imphash"].get<std::string>()) << name;
    EXPECT_EQ(code_of(image), expected[name]["icon_code"].get<std::string>()) << name;
  }
}

}  // namespace
}  // namespace tarvok::fingerprint
