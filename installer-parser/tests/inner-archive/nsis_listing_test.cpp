#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

constexpr std::string_view kInstallRoot = "运行时路径（安装时变量），按安装根目录处理。";
constexpr std::string_view kRelative = "运行时路径（安装时变量），按相对路径处理。";
constexpr std::string_view kNothingFound = "安装脚本中没有找到可签名的文件。";

struct Record {
  std::string display;
  std::string target;
  std::uint32_t size = 1;
  bool compressed = false;
  std::uint32_t data_offset = 0;
  std::uint32_t date_low = 0;
  std::uint32_t date_high = 0;
  std::size_t entry_size = 28;
};

NsisFileRecord extraction(const Record& r) {
  NsisExtraction e;
  for (std::uint32_t v : {20u, 0u, 0u, r.data_offset, r.date_low, r.date_high, 0u}) {
    le::put_u32(e.entry, v);
  }
  e.entry.resize(r.entry_size);
  e.set_paths(r.display, r.target);
  e.data = DataLength{r.compressed, r.size};
  return NsisFileRecord{std::move(e)};
}

NsisScript script_of(const std::vector<Record>& records) {
  NsisScript script;
  for (const Record& r : records) script.records.push_back(extraction(r));
  return script;
}

InstallerListing assemble(const NsisScript& script, const NsisArchive& archive = NsisArchive{},
                          const lister::InnerOutcomes& inner = {}) {
  listing::ListingAccount account(64ULL << 20);
  return assemble_nsis_listing(archive, script, inner, account, "in.exe", 1234);
}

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
      {"$pluginsDir\\Lower.ZIP", "_pluginsDir/Lower.ZIP"},
  });
  script.records.push_back(NsisFileRecord{});
  script.records.push_back(extraction({"bin\\app.exe", "bin/app.exe"}));
  script.undecodable_tail = 2;
  lister::InnerOutcomes inner;
  inner.emplace(0, fail("内层归档为空。"));
  const InstallerListing got = assemble(script, NsisArchive{}, inner);
  EXPECT_EQ(ids(got), std::vector<std::string>{"outer:7 bin/app.exe"});
  EXPECT_EQ(got.files[0].kind, listing::InstallerFileKind::Exe);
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
  const InstallerListing got = assemble(script_of({
      {"a.txt", "a.txt", 10, false, 0},
      {"A.TXT", "A.TXT", 10, false, 0},
      {"b.txt", "b.txt", 3, false, 5},
      {"B.txt", "B.txt", 3, false, 9},
      {"c.txt", "c.txt", 10, false, 0},
      {"$0\\x.dll", "_0/x.dll", 4, false, 20},
      {"$1\\X.dll", "_1/X.dll", 4, false, 20},
  }));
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
  ASSERT_EQ(got.files.size(), std::size(want));
  for (std::size_t i = 0; i < got.files.size(); ++i) {
    SCOPED_TRACE(got.files[i].id);
    EXPECT_EQ(got.files[i].duplicate, want[i].duplicate);
    EXPECT_EQ(got.files[i].shared, want[i].shared);
    EXPECT_EQ(got.files[i].note, want[i].note);
  }
}

// A path longer than Windows takes is left out with a warning; rows stop where their text would
// pass its bound, with the row-cap warning, however few they are.
TEST(NsisListing, RowsAreBoundedByPathLengthAndText) {
  const std::string at_limit(listing::kMaxPathUnits, 'a');
  const std::string over =
      std::string(listing::kMaxPathUnits - 1, 'b') + "\xC3\xA9\xF0\x9F\x98\x80";
  const InstallerListing lengths = assemble(script_of({{at_limit, at_limit}, {over, over}}));
  ASSERT_EQ(lengths.files.size(), 1u);
  EXPECT_EQ(lengths.files[0].path, at_limit);
  EXPECT_EQ(lengths.warnings, std::vector<std::string>{listing::long_path_warning(1)});

  // 2,200 rows of 32,000 characters would hold more than the bound.
  const std::string name(32'000, 'n');
  NsisScript many;
  many.records.assign(2'200, extraction({name, name}));
  const InstallerListing bounded = assemble(many);
  // What the page receives of each row, notes included, stays within the bound; one more row
  // would not have.
  std::uint64_t text = 0;
  for (const auto& row : bounded.files) text += listing::row_text(row) - listing::kRowNoteRoom;
  EXPECT_LE(text, listing::kMaxRowText);
  EXPECT_GT((bounded.files.size() + 1) *
                (bounded.files.back().id.size() + name.size() + listing::kRowNoteRoom),
            listing::kMaxRowText);
  EXPECT_LT(bounded.files.size(), 2'200u);
  EXPECT_EQ(bounded.warnings.back(), listing::row_cap_warning());
}

TEST(NsisListing, SizesTimesAndTotals) {
  // 2026-01-02 03:04:05 UTC as FILETIME.
  const std::uint64_t filetime = (1767323045ULL + 11644473600ULL) * 10000000ULL;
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
  EXPECT_EQ(cut_listing.total_size_kind, SizeKind::Unknown);
  EXPECT_TRUE(cut_listing.solid);

  const InstallerListing failed_listing = assemble(NsisScript{}, failed);
  EXPECT_EQ(failed_listing.warnings,
            (std::vector<std::string>{
                "固实压缩流解压失败：lzma decompression failed: broken。文件列表可能不完整。",
                std::string(kNothingFound)}));

  NsisScript undecodable;
  undecodable.undecodable_tail = 1;
  EXPECT_EQ(
      assemble(undecodable).warnings,
      std::vector<std::string>{"1 个文件项无法解码（数据块被截断或格式异常），未显示在列表中。"});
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
      EXPECT_EQ(row.modified.has_value(), outer && !name.starts_with("nodate"));
      if (row.modified) {
        EXPECT_GT(*row.modified, 1700000000000);  // after 2023
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::nsis
