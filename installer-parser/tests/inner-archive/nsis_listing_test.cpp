/*
 * Tests how NSIS script records and inner-archive outcomes become one installer listing: rows,
 * notes, duplicate marks, sizes, times and warnings. Most tests build an NsisScript in memory from
 * Record values through extraction and script_of, then call assemble, which runs
 * assemble_nsis_listing with a fresh 64 MiB account and the fixed source "in.exe" of 1234 bytes.
 * Inner outcomes are keyed by a record's data offset, so records with the same offset share one
 * capture and its warnings. The golden and dated-installer tests instead open real fixture
 * installers through open_nsis and list_nsis_installer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inner_fixtures.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/container.hpp"
#include "nsis/errors.hpp"
#include "nsis/walk.hpp"

namespace tarvok::nsis {
namespace {

using lister::assemble_nsis_listing;
using lister::list_nsis_installer;

using listing::InstallerListing;
using listing::SizeKind;

// Expected note on a row whose path begins with an install-time variable, which is then dropped
// from the listed path.
constexpr std::string_view kInstallRoot = "运行时路径（安装时变量），按安装根目录处理。";
// Expected note when an install-time variable sits after the first path component, so the path is
// kept as a relative one.
constexpr std::string_view kRelative = "运行时路径（安装时变量），按相对路径处理。";
// Expected closing warning when no record gives a row; the last test shows which stopped listings
// must not end with it.
constexpr std::string_view kNothingFound = "安装脚本中没有找到可签名的文件。";
// The fixed sentences after the walk (counts, bounds) stand outside the text bound.
constexpr std::uint64_t kClosingLines = 4096;

// One script record to build. display is the script's name for the file and target the sanitized
// path; data_offset also keys the InnerOutcomes map.
struct Record {
  std::string display;
  std::string target;
  std::uint32_t size = 1;
  bool compressed = false;
  std::uint32_t data_offset = 0;
  std::uint32_t date_low = 0;
  std::uint32_t date_high = 0;
  // Seven 32-bit words make 28 bytes; a smaller value cuts the date words off the entry.
  std::size_t entry_size = 28;
};

// The entry gets seven little-endian words, the fourth the data offset and the fifth and sixth the
// date words. With entry_size 16 the resize ends the entry at byte 16, before the date words at
// bytes 16 to 23, which the SizesTimesAndTotals test relies on.
NsisFileRecord extraction(const Record& r) {
  NsisExtraction e;
  for (std::uint32_t v : {20u, 0u, 0u, r.data_offset, r.date_low, r.date_high, 0u}) {
    le::put_u32(e.entry, v);
  }
  e.entry.resize(r.entry_size);
  e.set_paths(r.display, r.target);
  e.data_offset = r.data_offset;
  e.data = DataLength{r.compressed, r.size};
  return NsisFileRecord{std::move(e)};
}

// Records keep their order, so a row's "outer:N" id is the index of its record here.
NsisScript script_of(const std::vector<Record>& records) {
  NsisScript script;
  for (const Record& r : records) script.records.push_back(extraction(r));
  return script;
}

// A 64 MiB account is large enough that none of these small scripts reaches a memory bound, unless
// a test passes its own account.
InstallerListing assemble(const NsisScript& script, const NsisArchive& archive = NsisArchive{},
                          const lister::InnerOutcomes& inner = {}) {
  listing::ListingAccount account(64ULL << 20);
  return assemble_nsis_listing(archive, script, inner, account, "in.exe", 1234);
}

// Joining id and path lets one comparison check both the record a row came from and its listed
// path.
std::vector<std::string> ids(const InstallerListing& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing.files) out.push_back(f.id + " " + f.path);
  return out;
}

TEST(NsisListing, TemporaryFilesAreIgnoredAndPluginArchivesOpened) {
  NsisScript script = script_of({
      {"$PLUGINSDIR\\nsDialogs.dll", "_PLUGINSDIR/nsDialogs.dll"},
      {"$PLUGINSDIR\\app-64.7z", "_PLUGINSDIR/app-64.7z"},
      {"$PLUGINSDIR\\app.7z.bak", "_PLUGINSDIR/app.7z.bak"},
      {"$TEMP\\x.exe", "_TEMP/x.exe"},
      {"$exedir\\y.dll", "_exedir/y.dll"},
      {"$pluginsDir\\Lower.ZIP", "_pluginsDir/Lower.ZIP", 1, false, 8},
  });
  // A record with no extraction counts as undecodable: with undecodable_tail 2 the warning reports
  // 3 file items.
  script.records.push_back(NsisFileRecord{});
  script.records.push_back(extraction({"bin\\app.exe", "bin/app.exe"}));
  script.undecodable_tail = 2;
  lister::InnerOutcomes inner;
  // Offsets 0 and 8 are the data offsets of app-64.7z and Lower.ZIP, so only those two are opened;
  // app.7z.bak shares offset 0 but is not treated as an archive.
  inner.emplace(0, fail("内层归档为空。"));
  inner.emplace(8, fail("内层归档为空。"));
  const InstallerListing got = assemble(script, NsisArchive{}, inner);
  // Only record 7 gives a row: the six records above are plugin archives or temporary files, and
  // record 6 is undecodable.
  EXPECT_EQ(ids(got), std::vector<std::string>{"outer:7 bin/app.exe"});
  EXPECT_EQ(got.files[0].kind, listing::InstallerFileKind::Exe);
  // The four ignored temporaries are nsDialogs.dll, app.7z.bak, x.exe and y.dll; the variable
  // names match whatever their case.
  EXPECT_EQ(got.warnings, (std::vector<std::string>{
                              "内层归档 $PLUGINSDIR\\app-64.7z 解析失败：内层归档为空。",
                              "内层归档 $pluginsDir\\Lower.ZIP 解析失败：内层归档为空。",
                              "3 个文件项无法解码（数据块被截断或格式异常），未显示在列表中。",
                              "已忽略 4 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。",
                          }));
}

TEST(NsisListing, InstallTimeVariablesGivePathsAndNotes) {
  const struct {
    std::string display;
    std::string target;
    std::string path;
    std::optional<std::string_view> note;
  } cases[] = {
      {"$0\\setup.exe", "_0/setup.exe", "setup.exe", kInstallRoot},
      {"$R1", "_R1", "file_0.bin", kInstallRoot},
      {"$r2/a.txt", "_r2/a.txt", "a.txt", kInstallRoot},
      {"app\\$0.dll", "app/_0.dll", "app/_0.dll", kRelative},
      {"dir\\$R9x", "dir/_R9x", "dir/_R9x", kRelative},
      {"$", "_", "_", std::nullopt},
      {"$Rx\\a", "_Rx/a", "_Rx/a", std::nullopt},
      {"", "", "file_0.bin", "安装脚本未提供目标路径。"},
  };
  // "$R1" alone leaves no file name, so the row falls back to file_0.bin; "$" and "$Rx" are not
  // variables and get no note. An empty target gets a note but runtime_path stays false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const InstallerListing got = assemble(script_of({{c.display, c.target}}));
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].path, c.path);
    EXPECT_EQ(got.files[0].note, c.note ? std::optional<std::string>(*c.note) : std::nullopt);
    EXPECT_EQ(got.files[0].runtime_path, c.note && *c.note != "安装脚本未提供目标路径。");
  }
}

TEST(NsisListing, RepeatedRecordsAreMarked) {
  // a.txt and A.TXT share data and match paths case-insensitively; c.txt has the same offset and
  // size but another path, and b.txt and B.txt share a path but not data.
  const InstallerListing got = assemble(script_of({
      {"a.txt", "a.txt", 10, false, 0},
      {"A.TXT", "A.TXT", 10, false, 0},
      {"b.txt", "b.txt", 3, false, 5},
      {"B.txt", "B.txt", 3, false, 9},
      {"c.txt", "c.txt", 10, false, 0},
      {"$0\\x.dll", "_0/x.dll", 4, false, 20},
      {"$1\\X.dll", "_1/X.dll", 4, false, 20},
  }));
  // Records that repeat both path and data are marked duplicate and one of them is kept; a
  // repeated path alone is marked shared with the path-repeat note.
  const std::string same_data =
      "与其他 1 条记录使用同一份数据（安装脚本重复嵌入），列表中只保留一条。";
  const struct {
    bool duplicate;
    bool shared;
    std::optional<std::string> note;
  } want[] = {
      {true, true, same_data},
      {true, true, same_data},
      {false, true, "目标路径与其他记录重复。"},
      {false, true, "目标路径与其他记录重复。"},
      {false, false, std::nullopt},
      {true, true, std::string(kInstallRoot) + " " + same_data},
      {true, true, std::string(kInstallRoot) + " " + same_data},
  };
  // The x.dll pair shows the variable note and the same-data note joined by a space, the variable
  // first.
  ASSERT_EQ(got.files.size(), std::size(want));
  for (std::size_t i = 0; i < got.files.size(); ++i) {
    SCOPED_TRACE(got.files[i].id);
    EXPECT_EQ(got.files[i].duplicate, want[i].duplicate);
    EXPECT_EQ(got.files[i].shared, want[i].shared);
    EXPECT_EQ(got.files[i].note, want[i].note);
  }
}

// A path longer than Windows takes is left out with a warning; rows stop where their text would
// pass its bound, remarks included, with the warning naming that bound, however few they are.
TEST(NsisListing, RowsAreBoundedByPathLengthAndText) {
  // over holds the limit minus one units, then é (one UTF-16 unit) and an emoji (two), so it is
  // two units over and is left out.
  const std::string at_limit(listing::kMaxPathUnits, 'a');
  const std::string over =
      std::string(listing::kMaxPathUnits - 1, 'b') + "\xC3\xA9\xF0\x9F\x98\x80";
  const InstallerListing lengths = assemble(script_of({{at_limit, at_limit}, {over, over}}));
  ASSERT_EQ(lengths.files.size(), 1u);
  EXPECT_EQ(lengths.files[0].path, at_limit);
  EXPECT_EQ(lengths.warnings, std::vector<std::string>{listing::long_path_warning(1)});

  // 400 rows of 32,000 characters would hold more than the bound; so would 100,000 short rows
  // once each has its repeat remark.
  for (const std::size_t length : {std::size_t{32'000}, std::size_t{8}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    NsisScript many;
    // 400 rows of 32,000 characters pass the text bound by length; kMaxListingRows rows of 8
    // characters pass it only once each carries its repeat note, since all records share data and
    // path.
    many.records.assign(length > 8 ? 400 : listing::kMaxListingRows, extraction({name, name}));
    const InstallerListing bounded = assemble(many);
    // What the page receives of each row, notes included, stays within the bound; one more row
    // would not have.
    ASSERT_FALSE(bounded.files.empty());
    // Text is summed with row_text, the measure the bound uses, not with std::string sizes.
    std::uint64_t text = 0;
    for (const auto& row : bounded.files) text += listing::row_text(row);
    EXPECT_LE(text, listing::kMaxRowText);
    EXPECT_GT(text + listing::row_text(bounded.files.back()), listing::kMaxRowText);
    EXPECT_LT(bounded.files.size(), many.records.size());
    // Each record has size 1, so file_count and total_size both equal the rows shown once the cut
    // is applied to the totals too.
    EXPECT_EQ(bounded.file_count, bounded.files.size());
    EXPECT_EQ(bounded.total_size, bounded.files.size());
    EXPECT_EQ(bounded.warnings.back(),
              fmt::format("安装包中文件的路径和说明文字超过 8 MiB 的上限，列表只显示前 {} 个文件。",
                          bounded.files.size()));
  }
}

// The installer's own files are listed before the members of any archive it unpacks, wherever the
// script unpacks it: a bound reached in the members cuts members only, and the warning names the
// archive and how many of its members are shown.
TEST(NsisListing, InstallerFilesComeBeforeArchiveMembersAtEveryBound) {
  struct Case {
    std::string name;
    listing::RowBound bound;
    std::size_t members;
    std::size_t name_length;
  };
  // The text case needs long names to reach the text bound before the row count; the count case
  // uses 4-character names so the row count is reached first.
  const Case cases[] = {
      {"text", listing::RowBound::Text, listing::kMaxRowText / 100, 120},
      {"count", listing::RowBound::Count, listing::kMaxListingRows, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner::InnerMembers big;
    for (std::size_t i = 0; i < c.members; ++i) {
      std::string member = fmt::format("m{}", i);
      member.resize(c.name_length, 'x');
      big.members.push_back({member, i, 0, 0});
    }
    // entries and read are equal, so the members are complete and any cut below comes from the
    // listing's bounds.
    big.entries = big.read = c.members;
    inner::InnerMembers after;
    after.members = {{"late.dll", 0, 1, 1}};
    after.entries = after.read = 1;
    lister::InnerOutcomes inner;
    inner.emplace(8, big);
    inner.emplace(16, after);
    // big.7z is record 0 and late.zip record 1, both ahead of the 21 plain files, yet their
    // members must follow those files.
    std::vector<Record> records = {{"$PLUGINSDIR\\big.7z", "_PLUGINSDIR/big.7z", 1, false, 8},
                                   {"$PLUGINSDIR\\late.zip", "_PLUGINSDIR/late.zip", 1, false, 16}};
    for (int i = 0; i < 21; ++i) {
      records.push_back({fmt::format("file{}.txt", i), fmt::format("file{}.txt", i), 1, false,
                         static_cast<std::uint32_t>(100 + i)});
    }
    const InstallerListing got = assemble(script_of(records), NsisArchive{}, inner);
    ASSERT_GT(got.files.size(), 21u);
    ASSERT_LT(got.files.size(), c.members + 21);
    for (std::size_t i = 0; i < 21; ++i) {
      // The plain files are records 2 to 22, so their ids start at outer:2.
      EXPECT_EQ(got.files[i].id, fmt::format("outer:{}", i + 2));
    }
    const std::size_t shown = got.files.size() - 21;
    // Member ids name the record that opened the archive and the member's index within it, so the
    // last row is big.7z's last member shown.
    EXPECT_EQ(got.files.back().id, fmt::format("nested:0:{}", shown - 1));
    EXPECT_EQ(got.warnings.back(), listing::members_cap_warning(
                                       c.bound, 21, {"$PLUGINSDIR\\big.7z", c.members, shown, 1}));
  }
  // Worked case: the 21 installer files plus 99,979 members make the 100,000-row cap, and the 2
  // counts archives whose members were not reached.
  EXPECT_EQ(
      listing::members_cap_warning(listing::RowBound::Count, 21,
                                   {"$PLUGINSDIR\\big.7z", 110000, 99979, 2}),
      "安装包记录的文件超过 100000 个：安装包自身的 21 个文件已全部列出，内层归档 "
      "$PLUGINSDIR\\big.7z 的 110000 个文件只显示了 99979 个，其后 2 个内层归档的文件未显示。");
}

// Records that share a block share its capture: its members are rows under every record, its
// warnings come once, at the first record, with how many others share it.
TEST(NsisListing, RecordsOfOneCaptureShareItsWarnings) {
  // The capture declares 5 entries and was read up to a limit of 1, so its warning names that
  // entries bound.
  inner::InnerMembers cut;
  cut.members = {{"a.dll", 0, 3, 3}};
  cut.entries = 5;
  cut.read = 1;
  cut.bound = inner::InnerBound::Entries;
  cut.bound_limit = 1;
  cut.bound_declared = 5;
  lister::InnerOutcomes inner;
  inner.emplace(0, fail("内层归档为空。"));
  inner.emplace(8, cut);
  inner.emplace(16, fail("内层归档不是受支持的格式（目前支持 7z / zip）。"));
  // Offset 8 is shared by m.zip (record 1) and m2.zip (record 4), offset 0 by e1, e2 and e3, and
  // offset 16 only by one.7z.
  const InstallerListing got =
      assemble(script_of({
                   {"app.exe", "app.exe", 1, false, 100},
                   {"$PLUGINSDIR\\m.zip", "_PLUGINSDIR/m.zip", 1, false, 8},
                   {"$PLUGINSDIR\\e1.zip", "_PLUGINSDIR/e1.zip", 1, false, 0},
                   {"$PLUGINSDIR\\e2.zip", "_PLUGINSDIR/e2.zip", 1, false, 0},
                   {"$PLUGINSDIR\\m2.zip", "_PLUGINSDIR/m2.zip", 1, false, 8},
                   {"$PLUGINSDIR\\e3.zip", "_PLUGINSDIR/e3.zip", 1, false, 0},
                   {"$PLUGINSDIR\\one.7z", "_PLUGINSDIR/one.7z", 1, false, 16},
               }),
               NsisArchive{}, inner);
  // A shared capture's members appear under every record that shares it, each with its own record
  // index.
  EXPECT_EQ(ids(got),
            (std::vector<std::string>{"outer:0 app.exe", "nested:1:0 a.dll", "nested:4:0 a.dll"}));
  // Warnings come in the order of each capture's first record, with the count of other records
  // that share it.
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{
                "内层归档 $PLUGINSDIR\\m.zip 及其他 1 条记录 含 5 个条目，超过单个归档 1 "
                "个的上限，只列出前 1 个条目中的文件。",
                "内层归档 $PLUGINSDIR\\e1.zip 及其他 2 条记录 解析失败：内层归档为空。",
                "内层归档 $PLUGINSDIR\\one.7z 解析失败：内层归档不是受支持的格式（目前支持 7z / "
                "zip）。",
            }));
}

// What the page receives of a listing's text, as its JSON writer escapes it.
std::uint64_t listing_text(const InstallerListing& got) {
  // Warnings are measured escaped with json_text_size, so a backslash counts as two bytes.
  std::uint64_t text = 0;
  for (const auto& row : got.files) text += listing::row_text(row);
  for (const auto& warning : got.warnings) text += listing::json_text_size(warning);
  return text;
}

// Only warnings about single archives start with this prefix; the closing count and bound lines do
// not.
std::vector<std::string> inner_warnings(const InstallerListing& got) {
  std::vector<std::string> out;
  for (const auto& warning : got.warnings)
    if (warning.starts_with("内层归档")) out.push_back(warning);
  return out;
}

// Every capture that fails warns, each with its long path: the warnings stop at their count and
// text bounds, one line counts the rest, and rows and warnings together stay within the listing's
// text bound.
TEST(NsisListing, WarningsStayWithinTheirBounds) {
  struct Case {
    std::string what;
    std::uint64_t captures;
    std::size_t name;        // characters of each archive's name
    std::uint64_t row_name;  // characters of a row between two archives; 0: no rows
  };
  const Case cases[] = {
      {"more warnings than the count bound", listing::kMaxListingWarnings + 7, 10, 0},
      {"warnings of 20,000-character names", 2'000, 20'000, 0},
      // Backslashes take two bytes each in the page's text.
      {"warnings of names of backslashes", 2'000, 5'000, 0},
      {"rows and warnings of 30,000-character names", 600, 30'000, 30'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool slashes = c.what.find("backslashes") != std::string::npos;
    // The backslash case shows the warning text bound is measured escaped: 5,000 backslashes take
    // 10,000 bytes.
    const std::string archive =
        "$PLUGINSDIR\\" + std::string(c.name, slashes ? '\\' : 'a') + ".zip";
    const std::string row(c.row_name, 'r');
    std::vector<Record> records;
    lister::InnerOutcomes inner;
    for (std::uint32_t i = 0; i < c.captures; ++i) {
      // Each archive record gets its own offset, so every capture fails on its own and warns
      // separately.
      records.push_back({archive, "_PLUGINSDIR/x.zip", 1, false, 4 * i});
      inner.emplace(4 * i, fail("内层归档为空。"));
      // Plain rows use an offset with no inner outcome, so they are never opened as archives.
      if (c.row_name > 0) records.push_back({row, row, 1, false, 1u << 30});
    }
    const InstallerListing got = assemble(script_of(records), NsisArchive{}, inner);
    const std::uint64_t shown = inner_warnings(got).size();
    EXPECT_GT(shown, 0u);
    EXPECT_LE(shown, listing::kMaxListingWarnings);
    std::uint64_t warning_text = 0;
    for (const auto& warning : inner_warnings(got))
      warning_text += listing::json_text_size(warning);
    EXPECT_LE(warning_text, listing::kMaxWarningText);
    // The line counting the rest must name exactly the captures whose warnings were left out.
    EXPECT_NE(std::find(got.warnings.begin(), got.warnings.end(),
                        listing::warnings_left_out_warning(c.captures - shown)),
              got.warnings.end());
    // Only the fixed closing sentences may go past the text bound, up to kClosingLines bytes.
    EXPECT_LE(listing_text(got), listing::kMaxRowText + kClosingLines);
    if (c.row_name > 0) {
      EXPECT_GT(got.files.size(), 0u);
      EXPECT_LT(got.files.size(), c.captures);
    }
  }
}

// The rows and warnings a listing keeps are held within its account: with little memory left the
// listing stops with the memory warning, and what it keeps (measured on the objects themselves)
// fits in what the account had.
TEST(NsisListing, RowsAndWarningsAreHeldWithinTheAccount) {
  constexpr std::uint64_t kMemory = 1u << 20;
  const std::string name(200, 'n');
  std::vector<Record> records;
  lister::InnerOutcomes inner;
  // 20,000 rows of about 205 characters, with a failing archive after every 40th, so both rows and
  // warnings compete for 1 MiB.
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    records.push_back({name + std::to_string(i), name + std::to_string(i), 1, false, 1u << 30});
    if (i % 40 == 0) {
      records.push_back({"$PLUGINSDIR\\" + name + ".zip", "x.zip", 1, false, 4 * i});
      inner.emplace(4 * i, fail("内层归档为空。"));
    }
  }
  // The second argument limits the memory the listing may hold, apart from the 64 MiB
  // decompression budget.
  listing::ListingAccount account(64u << 20, kMemory);
  const InstallerListing got =
      assemble_nsis_listing(NsisArchive{}, script_of(records), inner, account, "in.exe", 1);
  // Memory is measured from vector and string capacities, as actually allocated, not from sizes.
  std::uint64_t held = got.files.capacity() * sizeof(listing::InstallerFile) +
                       got.warnings.capacity() * sizeof(std::string);
  for (const auto& row : got.files) {
    held += row.id.capacity() + row.path.capacity() + (row.note ? row.note->capacity() : 0);
  }
  for (const auto& warning : got.warnings) held += warning.capacity();
  EXPECT_LE(held, kMemory);
  EXPECT_GT(got.files.size(), 100u);
  EXPECT_LT(got.files.size(), records.size());
  EXPECT_FALSE(inner_warnings(got).empty());
  // The listing stops with the memory warning as its last line.
  EXPECT_EQ(got.warnings.back(), listing::memory_warning(account));
}

TEST(NsisListing, SizesTimesAndTotals) {
  // 2026-01-02 03:04:05 UTC as FILETIME.
  const std::uint64_t filetime = (1767323045ULL + 11644473600ULL) * 10000000ULL;
  // b.bin is compressed, so its size is only the stored one; c.bin has both date words all ones,
  // and d.bin's 16-byte entry has no date words.
  const InstallerListing got = assemble(script_of({
      {"a.bin", "a.bin", 100, false, 0, static_cast<std::uint32_t>(filetime),
       static_cast<std::uint32_t>(filetime >> 32)},
      {"b.bin", "b.bin", 50, true, 8, 0, 0},
      {"c.bin", "c.bin", 7, false, 16, 0xFFFFFFFF, 0xFFFFFFFF},
      {"d.bin", "d.bin", 1, false, 24, 5, 6, 16},
  }));
  ASSERT_EQ(got.files.size(), 4u);
  EXPECT_EQ(got.files[0].modified, std::optional<std::int64_t>(1767323045000));
  EXPECT_EQ(got.files[0].size_kind, SizeKind::Exact);
  EXPECT_EQ(got.files[1].modified, std::nullopt);
  EXPECT_TRUE(got.files[1].compressed);
  EXPECT_EQ(got.files[1].size_kind, SizeKind::Stored);
  EXPECT_EQ(got.files[2].modified, std::nullopt);  // the no-time words, not a date in year 58000
  EXPECT_EQ(got.files[3].modified, std::nullopt);  // an entry too short for the date words
  // 100 + 50 + 7 + 1 = 158; one compressed row makes the total's kind Stored rather than Exact.
  EXPECT_EQ(got.total_size, 158u);
  EXPECT_EQ(got.total_size_kind, SizeKind::Stored);
  EXPECT_EQ(got.file_count, 4u);
  EXPECT_EQ(got.source_path, "in.exe");
  EXPECT_EQ(got.source_size, 1234u);
  EXPECT_TRUE(got.warnings.empty());
}

TEST(NsisListing, WholeInstallerWarnings) {
  NsisArchive cut;
  cut.solid = true;
  cut.solid_state = SolidState::Cut;
  NsisArchive failed;
  failed.solid = true;
  failed.solid_state = SolidState::Failed;
  failed.solid_error = decompression_failed("lzma", "broken");
  const NsisScript temp_only = script_of({{"$TEMP\\a.exe", "_TEMP/a.exe"}});

  // A budget of 3 MiB plus 5 bytes is reported as 3 MiB in the cut-stream warning.
  listing::ListingAccount account((3ULL << 20) + 5);
  const InstallerListing cut_listing =
      assemble_nsis_listing(cut, temp_only, {}, account, "in.exe", 1);
  EXPECT_EQ(cut_listing.warnings,
            (std::vector<std::string>{
                "固实压缩流超过解压预算（3 MiB），部分文件信息不完整。可通过环境变量 "
                "INSTALLER_PARSER_NSIS_BUDGET 提高预算。",
                "已忽略 1 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。",
                std::string(kNothingFound)}));
  EXPECT_EQ(cut_listing.file_count, 0u);
  // With no rows there is no size to report, so the kind is Unknown.
  EXPECT_EQ(cut_listing.total_size_kind, SizeKind::Unknown);
  EXPECT_TRUE(cut_listing.solid);

  const InstallerListing failed_listing = assemble(NsisScript{}, failed);
  EXPECT_EQ(failed_listing.warnings,
            (std::vector<std::string>{
                "固实压缩流解压失败：lzma decompression failed: broken。文件列表可能不完整。",
                std::string(kNothingFound)}));

  // An undecodable record alone gives no nothing-found warning, since the script may hold files
  // that could not be read.
  NsisScript undecodable;
  undecodable.undecodable_tail = 1;
  EXPECT_EQ(
      assemble(undecodable).warnings,
      std::vector<std::string>{"1 个文件项无法解码（数据块被截断或格式异常），未显示在列表中。"});
}

// A listing that a bound stopped before any row says so, never that the script holds nothing to
// sign: records past a stopped stream, a walk stopped at its memory or text bound, an archive
// given up for the listing's memory, a path too long to list.
TEST(NsisListing, NothingFoundOnlyWhenTheScriptHoldsNone) {
  NsisArchive stopped;
  stopped.solid = true;
  stopped.solid_state = SolidState::Stopped;
  // The solid stream stopped at its dictionary; the record after the stop must not be taken for an
  // empty script.
  stopped.solid_cut = nsis::DictionaryCut{96u << 20, 64u << 20};
  NsisScript past_stop;
  past_stop.records.emplace_back();
  past_stop.records.back().after_stop = true;
  NsisScript walk_memory;
  walk_memory.stopped = nsis::NsisWalkStop::Memory;
  NsisScript walk_text;
  walk_text.stopped = nsis::NsisWalkStop::Text;
  const NsisScript archive_only =
      script_of({{"$PLUGINSDIR\\app.7z", "_PLUGINSDIR/app.7z", 1, false, 8}});
  lister::InnerOutcomes memory_bound;
  // The second argument set to true is what sets this outcome apart from the plain failure further
  // down, which does end with the nothing-found warning.
  memory_bound.emplace(8, lister::InnerOutcome(fail("列表的内存不够。"), true));
  NsisScript long_path = script_of({{"a.exe", "a.exe"}});
  // Marking the only record's path as too long leaves no row, and the long-path warning must stand
  // in for nothing-found.
  long_path.records[0].extraction->long_path = true;
  const struct {
    const char* name;
    InstallerListing got;
  } cases[] = {
      {"records past the stream's stop", assemble(past_stop, stopped)},
      {"walk stopped at its memory", assemble(walk_memory)},
      {"walk stopped at its text", assemble(walk_text)},
      {"archive given up for memory", assemble(archive_only, NsisArchive{}, memory_bound)},
      {"path too long", assemble(long_path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.files.empty());
    EXPECT_FALSE(c.got.warnings.empty());
    for (const std::string& warning : c.got.warnings) EXPECT_NE(warning, kNothingFound);
  }
  // The archive's own fault leaves the script with nothing to sign.
  lister::InnerOutcomes empty_archive;
  empty_archive.emplace(8, fail("内层归档为空。"));
  const auto own_fault = assemble(archive_only, NsisArchive{}, empty_archive).warnings;
  // The archive's own failure is not a bound, so the script is reported as holding nothing to
  // sign.
  EXPECT_EQ(own_fault.back(), kNothingFound);
}

// Listings of real installers carrying inner archives, against committed goldens. Set
// TARVOK_UPDATE_GOLDENS=1 to rewrite them after a reviewed change.
TEST(NsisListing, CarrierInstallersMatchTheirGoldens) {
  const struct {
    std::string installer;
    std::uint64_t budget;
    std::string golden;
  } cases[] = {
      {"carrier-solid.exe", 1ULL << 30, "carrier-solid.listing.json"},
      {"carrier-compressed.exe", 1ULL << 30, "carrier-compressed.listing.json"},
      {"carrier-stored.exe", 1ULL << 30, "carrier-stored.listing.json"},
      {"carrier-solid.exe", 12000, "carrier-solid-budget.listing.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const Bytes file = test::read_inner_fixture(c.installer);
    auto archive = open_nsis(file, c.budget);
    ASSERT_TRUE(archive) << archive.error().text();
    const InstallerListing listing =
        list_nsis_installer(*archive, c.budget, c.installer, file.size());
    const std::string got = listing::to_json(listing).dump(2) + "\n";
    // With the variable set the listing is written over the golden and the comparison is skipped.
    if (std::getenv("TARVOK_UPDATE_GOLDENS")) {
      std::ofstream(test::inner_fixture_path(c.golden)) << got;
      continue;
    }
    EXPECT_EQ(got, test::read_text(c.golden));
  }
}

// makensis with SetDateSave off writes both date words as all ones: no time, not a date in the year
// 58000. The same script with dates keeps them.
TEST(NsisListing, InstallersWithoutSavedDatesListNoTimes) {
  // The two fixtures come from the same script, one built without saved dates.
  for (const std::string name : {"nodate-lzma-unicode.exe", "lzma-unicode.exe"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/nsis/" + name, std::ios::binary);
    const Bytes file(std::istreambuf_iterator<char>(in), {});
    auto archive = open_nsis(file, 1ULL << 30);
    ASSERT_TRUE(archive) << archive.error().text();
    const InstallerListing listing = list_nsis_installer(*archive, 1ULL << 30, name, file.size());
    ASSERT_FALSE(listing.files.empty());
    for (const auto& row : listing.files) {
      SCOPED_TRACE(row.id);
      const bool outer = row.id.starts_with("outer:");
      // Only outer rows can carry a time, and only when the installer saved dates; members of
      // inner archives never do here.
      EXPECT_EQ(row.modified.has_value(), outer && !name.starts_with("nodate"));
      if (row.modified) {
        EXPECT_GT(*row.modified, 1700000000000);  // after 2023
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::nsis
