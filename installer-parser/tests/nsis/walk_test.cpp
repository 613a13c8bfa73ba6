/*
 * Builds NSIS installers in memory with the test builders, opens them with open_nsis under a byte
 * budget, and checks what walk_nsis_script reports for each extract entry. The helpers turn text
 * into NSIS 2 variable codes, keep the built bytes beside the opened archive, and flatten records
 * into "display -> target" strings. Other cases call map_nsis_opcode directly, or check how
 * opening a file picks the flavour, log build and Park variant from the stub text and from opcode
 * parameter counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/le.hpp"
#include "listing/listing.hpp"
#include "nsis/container.hpp"
#include "nsis/opcodes.hpp"
#include "nsis/walk.hpp"
#include "nsis_builder.hpp"

namespace tarvok::nsis {
namespace {

using test::NsisFileBuilder;
using test::NsisPack;
using test::NsisScriptBuilder;

// 64 MiB, large enough that no test here hits it; the cut-stream test passes its own small budget
// instead.
constexpr std::uint64_t kWalkBudget = 64u << 20;
constexpr std::int32_t kCreateDirOp = 11;
constexpr std::int32_t kExtractOp = 20;
constexpr std::int32_t kAssignOp = 25;

// NSIS 2 ANSI strings: text with variables written as {n}.
Bytes nsis2_text(std::string_view text) {
  // Each {n} becomes 0xFD and two bytes each holding seven bits of n with the top bit set, low
  // bits first: {21} gives FD 95 80. Each '{' needs a closing '}' with a decimal number between
  // them, and n must fit in 14 bits.
  Bytes out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      const std::size_t end = text.find('}', i);
      const int n = std::stoi(std::string(text.substr(i + 1, end - i - 1)));
      out.insert(out.end(), {0xFD, static_cast<std::uint8_t>(0x80 | (n & 0x7F)),
                             static_cast<std::uint8_t>(0x80 | (n >> 7))});
      i = end;
    } else {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return out;
}

// Holds the built bytes beside the archive opened from them, so both live as long as the test.
struct Built {
  Bytes file;
  NsisArchive archive;
};

Built open_built(const NsisFileBuilder& b, std::uint64_t budget = kWalkBudget) {
  // If opening fails the test is marked failed and archive stays default-constructed, so the
  // caller's later checks still run on an empty archive.
  Built built{b.build(), {}};
  auto archive = open_nsis(built.file, budget);
  EXPECT_TRUE(archive) << archive.error().text();
  if (archive) built.archive = std::move(*archive);
  return built;
}

std::vector<std::string> paths(const NsisScript& script) {
  std::vector<std::string> out;
  for (const auto& r : script.records) {
    // A record with no extraction prints "undecodable"; every other record prints its display path
    // and target path joined by " -> ".
    out.push_back(r.undecodable()
                      ? "undecodable"
                      : r.extraction->display_path() + " -> " + r.extraction->target_path());
  }
  return out;
}

TEST(NsisWalk, FollowsTheOutputFolder) {
  NsisFileBuilder b;
  b.pack = NsisPack::Deflate;
  const std::uint32_t data = b.add_file(as_bytes("payload"));
  NsisScriptBuilder s;
  auto str = [&](std::string_view t) { return s.add_raw(nsis2_text(t)); };
  const auto d = static_cast<std::int32_t>(data);
  // A second parameter of 1 makes CreateDir set the output folder; {21} is the folder that
  // relative names are resolved against here.
  s.entry(kCreateDirOp, {str("{21}\\bin"), 1});
  s.entry(kExtractOp, {0, str("app.exe"), d});
  s.entry(kExtractOp, {0, str("{26}\\plug.dll"), d});
  // A shell-folder code right after "bin" is resolved relative to it, giving bin\$SYSDIR rather
  // than an absolute folder.
  s.entry(kExtractOp, {0, s.add_raw(Bytes{0xFE, 37, 37, '\\', 'x', '.', 'd', 'l', 'l'}), d});
  s.entry(kAssignOp, {31, str("{22}"), 0, 0});  // $_OUTDIR = $OUTDIR
  s.entry(kCreateDirOp, {str("{21}\\sub"), 1});
  s.entry(kExtractOp, {0, str("s.txt"), d});
  // {22} is the current output folder, "sub", so this moves to sub\deeper.
  s.entry(kCreateDirOp, {str("{22}\\deeper"), 1});
  s.entry(kExtractOp, {0, str("d.txt"), d});
  s.entry(kCreateDirOp, {str("{31}"), 1});  // back to the saved folder
  s.entry(kExtractOp, {0, str("back.txt"), d});
  s.entry(kCreateDirOp, {str("C:\\abs\\"), 1});
  s.entry(kExtractOp, {0, str("c.txt"), d});
  s.entry(kCreateDirOp, {str("ignored"), 0});  // not the set_outdir form
  s.entry(kExtractOp, {0, str("\\\\server\\share.txt"), d});
  s.entry(kExtractOp, {0, 0x7FFFFF, d});  // a name outside the table
  s.entry(kExtractOp, {0, str("far.txt"), d + 1000});
  b.header = s.build_common();
  Built built = open_built(b);
  const NsisScript script = walk_nsis_script(built.archive);
  EXPECT_EQ(paths(script), (std::vector<std::string>{
                               "bin\\app.exe -> bin/app.exe",
                               "$PLUGINSDIR\\plug.dll -> _plugins/plug.dll",
                               "bin\\$SYSDIR\\x.dll -> bin/_SYSDIR/x.dll",
                               "sub\\s.txt -> sub/s.txt",
                               "sub\\deeper\\d.txt -> sub/deeper/d.txt",
                               "bin\\back.txt -> bin/back.txt",
                               "C:\\abs\\c.txt -> abs/c.txt",
                               "\\\\server\\share.txt -> server/share.txt",
                               " -> ",
                               "undecodable",
                           }));
  ASSERT_TRUE(script.records[0].extraction->data);
  EXPECT_TRUE(script.records[0].extraction->data->compressed);
  // 28 bytes is an NSIS 2/3 entry: the opcode and six parameters, four bytes each.
  EXPECT_EQ(script.records[0].extraction->entry.size(), 28u);
}

TEST(NsisWalk, AnsiNamesKeepTheCharactersOfTheirCodePage) {
  NsisFileBuilder b;
  b.pack = NsisPack::Deflate;
  const auto d = static_cast<std::int32_t>(b.add_file(as_bytes("x")));
  NsisScriptBuilder s;
  for (const Bytes& name :
       {Bytes{'p', 'r', 'i', 'c', 'e', 0x80, 0x85, 0x99, '.', 't', 'x', 't'},
        Bytes{'a', 0x80, '.', 't', 'x', 't'}, Bytes{'a', 0x81, '.', 't', 'x', 't'}}) {
    s.entry(kExtractOp, {0, s.add_raw(name), d});
  }
  b.header = s.build_common();
  Built built = open_built(b);
  const NsisScript script = walk_nsis_script(built.archive);
  std::vector<std::string> listed;
  for (const auto& record : script.records) {
    ASSERT_FALSE(record.undecodable());
    // Each target path goes through the listing's path cleaner so the test sees what a listing
    // would show.
    listed.push_back(listing::sanitize_listing_path(record.extraction->target_path(), 0));
  }
  // The undefined byte 0x81 stays a C1 control, which the path cleaner drops.
  EXPECT_EQ(listed, (std::vector<std::string>{"price\xE2\x82\xAC\xE2\x80\xA6\xE2\x84\xA2.txt",
                                              "a\xE2\x82\xAC.txt", "a.txt"}));
}

TEST(NsisWalk, ShellFolderFirstKeepsTheInitialFolder) {
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  const auto d = static_cast<std::int32_t>(b.add_file(as_bytes("x")));
  NsisScriptBuilder s;
  // The same shell-folder code with no earlier CreateDir keeps the folder it starts in, so no
  // prefix is added.
  s.entry(kExtractOp, {0, s.add_raw(Bytes{0xFE, 37, 37, '\\', 'x', '.', 'd', 'l', 'l'}), d});
  b.header = s.build_common();
  Built built = open_built(b);
  EXPECT_EQ(paths(walk_nsis_script(built.archive)),
            (std::vector<std::string>{"$SYSDIR\\x.dll -> _SYSDIR/x.dll"}));
}

TEST(NsisWalk, EntriesBeyondTheHeaderAreCountedNotStored) {
  NsisFileBuilder b;
  b.pack = NsisPack::None;
  const auto d = static_cast<std::int32_t>(b.add_file(as_bytes("x")));
  NsisScriptBuilder s;
  s.entry(kExtractOp, {0, s.add_text("a.txt"), d});
  b.header = s.build_common();
  // Offset 24 is 4 + 2*8 + 4; the four bytes written little-endian give 0x7FFFFFFF, far more
  // entries than the header holds.
  b.header[4 + 2 * 8 + 4] = 0xFF;  // Entries count 0x7FFFFFFF
  b.header[4 + 2 * 8 + 5] = 0xFF;
  b.header[4 + 2 * 8 + 6] = 0xFF;
  b.header[4 + 2 * 8 + 7] = 0x7F;
  Built built = open_built(b);
  const NsisScript script = walk_nsis_script(built.archive);
  EXPECT_EQ(paths(script), (std::vector<std::string>{"a.txt -> a.txt"}));
  // The string table holds one more entry's worth of bytes at most.
  EXPECT_GE(script.undecodable_tail, 0x7FFFFFFFu - 2);
  // The expected total is the full count, less one when the bytes past the first 68 and the one
  // 28-byte entry hold at least another 28 bytes.
  EXPECT_EQ(script.records.size() + script.undecodable_tail,
            0x7FFFFFFFu - (b.header.size() - 68 - 28 >= 28 ? 1 : 0));
}

TEST(NsisWalk, FileBeyondACutSolidStreamIsUndecodable) {
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  b.solid = true;
  b.add_file(Bytes(100000, 'q'));
  const auto late = static_cast<std::int32_t>(b.add_file(as_bytes("late")));
  NsisScriptBuilder s;
  s.entry(kExtractOp, {0, s.add_text("late.txt"), late});
  b.header = s.build_common();
  // A budget of the header plus 1000 bytes stops the solid stream inside the 100000-byte first
  // file, so the later file is never reached.
  Built built = open_built(b, b.header.size() + 1000);
  EXPECT_EQ(paths(walk_nsis_script(built.archive)), (std::vector<std::string>{"undecodable"}));
  EXPECT_EQ(built.archive.solid_state, SolidState::Cut);
}

TEST(NsisWalk, OpcodeNumberings) {
  // Reused across cases; only flavour, log_build and park_variant change between them.
  NsisArchive a;
  struct Case {
    std::string name;
    NsisFlavour flavour;
    bool log;
    int park;
    std::int32_t stored;
    std::optional<std::int32_t> mapped;
  };
  // Log builds shift stored opcodes above 63 down by one, so 64 maps to 63. Park variant 1 leaves
  // 44 unmapped and maps 45 to 44, and variant 2 leaves 45 unmapped and maps 46 to 44. Variant 0
  // leaves 58 unmapped and maps 60 to 58, or 66 to 63 in a log build. It maps 69 to 67 and leaves
  // 70 unmapped.
  const std::vector<Case> cases = {
      {"log 63", NsisFlavour::Nsis2, true, 0, 63, kLog},
      {"log 64", NsisFlavour::Nsis2, true, 0, 64, 63},
      {"plain 63", NsisFlavour::Nsis3, false, 0, 63, 63},
      {"negative", NsisFlavour::Nsis3, true, 0, -5, -5},
      {"nsis1 21", NsisFlavour::Nsis1, false, 0, 21, kExtractFile},
      {"nsis1 14", NsisFlavour::Nsis1, false, 0, 14, kCreateDir},
      {"nsis1 8", NsisFlavour::Nsis1, false, 0, 8, 8},
      {"nsis1 62", NsisFlavour::Nsis1, false, 0, 62, kLog},
      {"nsis1 65", NsisFlavour::Nsis1, false, 0, 65, 65},
      {"nsis1 66", NsisFlavour::Nsis1, false, 0, 66, 66},
      {"park 43", NsisFlavour::Park, false, 2, 43, 43},
      {"park v1 44", NsisFlavour::Park, false, 1, 44, std::nullopt},
      {"park v1 45", NsisFlavour::Park, false, 1, 45, 44},
      {"park v2 45", NsisFlavour::Park, false, 2, 45, std::nullopt},
      {"park v2 46", NsisFlavour::Park, false, 2, 46, 44},
      {"park v0 58", NsisFlavour::Park, false, 0, 58, std::nullopt},
      {"park v0 60", NsisFlavour::Park, false, 0, 60, 58},
      {"park v0 log 65", NsisFlavour::Park, true, 0, 65, std::nullopt},
      {"park v0 log 66", NsisFlavour::Park, true, 0, 66, 63},
      {"park v0 69", NsisFlavour::Park, false, 0, 69, 67},
      {"park v0 70", NsisFlavour::Park, false, 0, 70, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.flavour = c.flavour;
    a.log_build = c.log;
    a.park_variant = c.park;
    EXPECT_EQ(map_nsis_opcode(a, c.stored), c.mapped);
  }
  EXPECT_EQ(opcode_info(kExtractFile).name, "EW_EXTRACTFILE");
  EXPECT_EQ(opcode_info(kExtractFile).parameters[2], "data_offset");
  EXPECT_EQ(opcode_info(73).name, "EW_GETFONTNAME");
}

TEST(NsisWalk, LogBuildsFromTheExecutableOrTheParameterCounts) {
  struct Case {
    std::string name;
    std::string stub;
    std::int32_t opcode;
    int nonzero_param;
    bool log;
  };
  // Explicit lengths keep the embedded zeros of the UTF-16LE "install.log". Without that marker
  // the parameter counts decide: a parameter at index 4 still fits opcode 63 in a plain build. A
  // parameter at index 3 of opcode 66 fits only a log build. Index 5 of 63 fits neither, and the
  // result is no log build.
  const std::vector<Case> cases = {
      {"install.log text", "...install.log...", 1, 0, true},
      {"wide install.log", std::string("i\0n\0s\0t\0a\0l\0l\0.\0l\0o\0g\0", 22), 1, 0, true},
      {"no high opcode", "", 62, 5, false},
      {"fits plain", "", 63, 4, false},
      {"only log fits", "", 66, 3, true},
      {"both broken", "", 63, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsisFileBuilder b;
    b.pack = NsisPack::None;
    b.stub_text = c.stub;
    NsisScriptBuilder s;
    // Only one parameter is nonzero, so its index alone says how many parameters the opcode uses.
    std::array<std::int32_t, 6> params{};
    params[c.nonzero_param] = 1;
    s.entry(c.opcode, params);
    b.header = s.build_common();
    Built built = open_built(b);
    // Every case here must still be read as NSIS 2; only log_build differs.
    EXPECT_EQ(built.archive.flavour, NsisFlavour::Nsis2);
    EXPECT_EQ(built.archive.log_build, c.log);
  }
}

TEST(NsisWalk, NsisOneScripts) {
  NsisScriptBuilder s;
  s.v1 = true;
  const Bytes dir = {0xF3, '\\', 'o', 'l', 'd'};  // $INSTDIR\old in the NSIS 1 codes
  NsisFileBuilder b;
  b.pack = NsisPack::Deflate;
  b.flags = 0;
  const auto d = static_cast<std::int32_t>(b.add_file(as_bytes("old data")));
  s.entry(14, {s.add_raw(dir), 1});
  s.entry(21, {0, s.add_raw(Bytes{'a', '.', 'e', 'x', 'e'}), d});
  s.entry(21, {0, s.add_raw(Bytes{0xF4, '\\', 'b'}), d});  // $OUTDIR is 23 here
  b.header = s.build_v1();
  Built built = open_built(b);
  EXPECT_EQ(built.archive.flavour, NsisFlavour::Nsis1);
  const NsisScript script = walk_nsis_script(built.archive);
  // Path forms read variable numbers in the NSIS 2/3 numbering for every flavour.
  EXPECT_EQ(paths(script), (std::vector<std::string>{"old\\a.exe -> old/a.exe",
                                                     "old\\$OUTDIR\\b -> old/_exedir/b"}));
  // NSIS 1 entries are 24 bytes, one four-byte field fewer than the 28 of NSIS 2/3.
  EXPECT_EQ(script.records[0].extraction->entry.size(), 24u);
}

TEST(NsisWalk, OutputFolderGrowthIsCapped) {
  NsisFileBuilder b;
  b.pack = NsisPack::None;
  const auto d = static_cast<std::int32_t>(b.add_file(as_bytes("x")));
  NsisScriptBuilder s;
  // Each CreateDir appends a backslash and 36 characters to the current folder, so 5000 of them
  // would reach about 185000 characters without a cap.
  const auto grow = s.add_raw(nsis2_text("{22}\\abcdefghijklmnopqrstuvwxyz0123456789"));
  for (int i = 0; i < 5000; ++i) s.entry(kCreateDirOp, {grow, 1});
  s.entry(kExtractOp, {0, s.add_text("f"), d});
  b.header = s.build_common();
  Built built = open_built(b);
  const auto script = walk_nsis_script(built.archive);
  ASSERT_EQ(script.records.size(), 1u);
  const std::string& shown = script.records[0].extraction->display_path();
  // The shown path is the capped folder plus "\f", two more characters; the lower bound proves the
  // cut is not far below the cap.
  EXPECT_LE(shown.size(), kMaxOutputFolderText + 2);
  EXPECT_GT(shown.size(), kMaxOutputFolderText - 64);
}

// Park installers: the opcode that writes "$INSTDIR\name" from "name" tells how many opcodes
// were inserted at 44.
TEST(NsisWalk, ParkVariants) {
  struct Case {
    std::string name;
    std::int32_t opcode;
    std::string stub;
    int variant;
  };
  // Opcodes 66, 65 and 62 that write the full path give variants 2, 1 and 0. With no such opcode,
  // the stub's "\0name\0" marker gives 1, that marker with "install.log" gives 2, and neither
  // gives 0. The explicit lengths keep the embedded zeros, and the 18 counts the literal's closing
  // zero too.
  const std::vector<Case> cases = {
      {"66", 66, "", 2},
      {"65", 65, "", 1},
      {"62", 62, std::string("\0name\0install.log", 18), 0},
      {"none, no marker", 1, "", 0},
      {"none, marker", 1, std::string("\0name\0", 6), 1},
      {"none, marker and log", 1, std::string("\0name\0install.log", 18), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsisScriptBuilder s;
    s.unicode = true;
    s.add_raw({});
    s.add_text("pad");  // string offsets below 2 do not count
    Bytes full;
    for (int u : {0xE001, 0x0015, int('\\'), int('u'), int('.'), int('e'), int('x'), int('e')}) {
      le::put_u16(full, static_cast<std::uint16_t>(u));
    }
    const auto full_at = s.add_raw(full);
    const auto name_at = s.add_text("u.exe");
    // The name goes in parameter 0 and the full path in parameter 3.
    s.entry(c.opcode, {name_at, 0, 0, full_at, 0, 0});
    NsisFileBuilder b;
    b.pack = NsisPack::None;
    b.stub_text = c.stub;
    b.header = s.build_common();
    Built built = open_built(b);
    EXPECT_EQ(built.archive.flavour, NsisFlavour::Park);
    EXPECT_EQ(built.archive.park_variant, c.variant);
  }
}

}  // namespace
}  // namespace tarvok::nsis
