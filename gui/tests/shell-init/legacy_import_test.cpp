/*
 * Tests the one-time import of an old XML settings file into the JSON settings store, the XML
 * reader on its own, and the helpers that find, measure and remove the legacy folder. ImportRun
 * puts an optional legacy file and an optional starting store in a temporary folder, runs
 * import_legacy_settings_once, then reads the store back and keeps the captured log. Each case
 * then checks the written keys, the imported marker and how many warnings were logged. The folder
 * tests use real files, symlinks and environment overrides. The delete tests go either through the
 * dispatched commands of an InitRig or straight to remove_legacy_config.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "init/legacy_import.hpp"
#include "init/legacy_settings.hpp"
#include "init_rig.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using init::LegacySettings;
using init::parse_legacy_settings;

// Wraps `inner` in an XML declaration and a Settings root, so a case only spells out the elements
// it tests; "<License>K1</License>" becomes a three-line document.
std::string settings_xml(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n" + inner + "\n</Settings>\n";
}

// One import into a fresh settings file; `before` is written into it first.
struct ImportRun {
  // The legacy folder is made even when no file is written, so the "no file" case meets an
  // existing but empty folder. The store is written only for a non-empty `before`, so by default
  // no store file exists before the import.
  explicit ImportRun(const std::optional<std::string>& legacy_file,
                     const nlohmann::json& before = nlohmann::json::object()) {
    fs::create_directories(legacy_dir);
    if (legacy_file) write_text(legacy_dir / "settingsV2.config", *legacy_file);
    if (!before.empty()) write_text(store, before.dump());
    init::import_legacy_settings_once(store, legacy_dir);
    // read_settings parses without throwing, so a missing or broken store gives a discarded JSON
    // value instead of an exception; every check then reads this value.
    after = read_settings(store);
  }
  // A string value is returned as it is and any other value as its JSON text, so a stored 1
  // compares as "1". A missing key gives nullopt, so one optional type covers both "not written"
  // and a written value.
  std::optional<std::string> key(const char* name) const {
    if (!after.contains(name)) return std::nullopt;
    return after[name].is_string() ? after[name].get<std::string>() : after[name].dump();
  }

  test::TempDir dir;
  fs::path store = dir.path() / "config.json";
  fs::path legacy_dir = dir.path() / "Penwright";
  // Members are set up before the constructor body runs, so the capture is already active during
  // the import and catches every line it logs.
  log::ScopedCapture log;
  nlohmann::json after;
};

using Key = std::optional<std::string>;
// Expected value for a key the import must not write, as opposed to "" (written but empty).
const Key kAbsent = std::nullopt;

TEST(LegacyImport, SettingsFileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    Key accounts;
    Key active;
    Key network;
    const char* warning;  // part of the warning logged, or null for none
  };
  // Three UTF-8 byte order marks in a row; the case that uses them shows all are skipped, not just
  // the first.
  const std::string bom = "\xEF\xBB\xBF";
  // Columns: expected accounts (comma-joined), active_account, network, and a warning fragment.
  // "abc, def ,,ghi" is trimmed and loses its empty entries, giving abc,def,ghi; License ABC
  // matches abc ignoring case, so it is not put in front again, but active_account keeps "ABC". K0
  // is missing from K1,K2, so the result is K0,K1,K2. Only true in any case, or 1 after trimming,
  // sets network; yes, on, 0 and 2 leave it absent. A parsed file without License writes accounts
  // as "", while a file with none of the three elements counts as unparsable and writes nothing.
  const std::vector<Case> cases = {
      {"list matches the license ignoring case",
       settings_xml("<License>ABC</License><LicenseList>abc, def ,,ghi</LicenseList>"),
       "abc,def,ghi", "ABC", kAbsent, nullptr},
      {"license missing from the list goes first",
       settings_xml("<License>K0</License><LicenseList>K1,K2</LicenseList>"), "K0,K1,K2", "K0",
       kAbsent, nullptr},
      {"license without a list", settings_xml("<License>K1</License>"), "K1", "K1", kAbsent,
       nullptr},
      {"only EnableCDN", settings_xml("<EnableCDN>true</EnableCDN>"), "", kAbsent, "cdn", nullptr},
      {"EnableCDN TRUE", settings_xml("<EnableCDN>TRUE</EnableCDN>"), "", kAbsent, "cdn", nullptr},
      {"EnableCDN True", settings_xml("<EnableCDN>True</EnableCDN>"), "", kAbsent, "cdn", nullptr},
      {"EnableCDN 1", settings_xml("<EnableCDN>1</EnableCDN>"), "", kAbsent, "cdn", nullptr},
      {"EnableCDN 1 in blanks", settings_xml("<EnableCDN>\n  1 \t</EnableCDN>"), "", kAbsent, "cdn",
       nullptr},
      {"EnableCDN yes", settings_xml("<EnableCDN>yes</EnableCDN>"), "", kAbsent, kAbsent, nullptr},
      {"EnableCDN on", settings_xml("<EnableCDN>on</EnableCDN>"), "", kAbsent, kAbsent, nullptr},
      {"EnableCDN 0", settings_xml("<EnableCDN>0</EnableCDN>"), "", kAbsent, kAbsent, nullptr},
      {"EnableCDN 2", settings_xml("<EnableCDN>2</EnableCDN>"), "", kAbsent, kAbsent, nullptr},
      {"several byte order marks", bom + bom + bom + settings_xml("<License>K1</License>"), "K1",
       "K1", kAbsent, nullptr},
      {"namespace prefix", settings_xml("<x:License xmlns:x=\"urn:x\">K1</x:License>"), "K1", "K1",
       kAbsent, nullptr},
      {"lower-case name is another element", settings_xml("<license>K1</license>"), kAbsent,
       kAbsent, kAbsent, "旧版配置无法解析，跳过导入: "},
      {"value in CDATA", settings_xml("<License><![CDATA[K1]]></License>"), "", kAbsent, kAbsent,
       nullptr},
      {"self-closing", settings_xml("<License/>"), "", kAbsent, kAbsent, nullptr},
      {"none of the three", settings_xml("<Other>K1</Other>"), kAbsent, kAbsent, kAbsent,
       "旧版配置无法解析，跳过导入: "},
      {"mismatched end tag", settings_xml("<License>K1</Licence>"), kAbsent, kAbsent, kAbsent,
       "旧版配置无法解析，跳过导入: "},
      {"text before a reference", settings_xml("<License>a&amp;b</License>"), "a", "a", kAbsent,
       nullptr},
      {"text after a leading reference", settings_xml("<License>&amp;b</License>"), "b", "b",
       kAbsent, nullptr},
      {"only the first run after the start tag", settings_xml("<License>K1<Note/>K2</License>"),
       "K1", "K1", kAbsent, nullptr},
      {"comment before the text", settings_xml("<License><!-- key -->K1</License>"), "K1", "K1",
       kAbsent, nullptr},
      {"last occurrence wins", settings_xml("<License>K1</License><License>K2</License>"), "K2",
       "K2", kAbsent, nullptr},
      {"nested deeper", settings_xml("<Data><Keys><License>K1</License></Keys></Data>"), "K1", "K1",
       kAbsent, nullptr},
      {"not UTF-8", settings_xml("<License>K\xff</License>"), kAbsent, kAbsent, kAbsent,
       "读取旧版配置失败: stream did not contain valid UTF-8 ("},
      {"no file", std::nullopt, kAbsent, kAbsent, kAbsent, nullptr},
  };
  // Each case gets its own ImportRun, so it has a fresh folder, store and log capture.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRun run(c.file);
    EXPECT_EQ(run.key("accounts"), c.accounts);
    EXPECT_EQ(run.key("active_account"), c.active);
    EXPECT_EQ(run.key("network"), c.network);
    // Whatever happened, the attempt is marked and saved.
    EXPECT_EQ(run.after["legacy_config_imported"], true);
    // Exactly one warning when one is expected and none otherwise, so a case cannot pass by
    // logging the expected warning along with others.
    const std::size_t warnings = run.log.count(log::Level::Warn);
    if (c.warning) {
      EXPECT_TRUE(run.log.contains(log::Level::Warn, c.warning));
      EXPECT_EQ(warnings, 1u);
    } else {
      EXPECT_EQ(warnings, 0u);
    }
    // A missing file logs a debug line, and a successful parse logs an info line with the account
    // count; cases that warned get neither check.
    if (!c.file) {
      EXPECT_TRUE(run.log.contains(log::Level::Debug, "没有旧版配置，跳过导入: "));
    } else if (!c.warning) {
      EXPECT_TRUE(run.log.contains(log::Level::Info, "已导入旧版配置，账户数 "));
    }
  }
}

// The import fills only keys the store lacks. The existing accounts, active_account and network,
// and the unrelated key "o", survive even though the file supplies License K1 and EnableCDN true.
// The marker is still added.
TEST(LegacyImport, ExistingKeysKeepTheirValues) {
  ImportRun run(settings_xml("<License>K1</License><EnableCDN>true</EnableCDN>"),
                {{"accounts", "X"}, {"active_account", "Y"}, {"network", "direct"}, {"o", 1}});
  EXPECT_EQ(run.key("accounts"), "X");
  EXPECT_EQ(run.key("active_account"), "Y");
  EXPECT_EQ(run.key("network"), "direct");
  EXPECT_EQ(run.after["o"], 1);
  EXPECT_EQ(run.after["legacy_config_imported"], true);
}

// Whether the marker exists decides, not its value: with false stored, no accounts are written and
// the false stays as it is instead of becoming true.
TEST(LegacyImport, TheMarkerStopsAnyLaterImportWhateverItsValue) {
  for (const nlohmann::json& marker : {nlohmann::json(true), nlohmann::json(false)}) {
    SCOPED_TRACE(marker.dump());
    ImportRun run(settings_xml("<License>K1</License>"), {{"legacy_config_imported", marker}});
    EXPECT_EQ(run.key("accounts"), kAbsent);
    EXPECT_EQ(run.after["legacy_config_imported"], marker);
  }
}

// License " K1 " is trimmed to K1, the list "a,,  b ," loses its blanks and empties, and EnableCDN
// 1 reads as true. split_license_list also trims the ideographic space U+3000.
TEST(LegacySettings, ParsedFieldsAndSplitting) {
  auto parsed = parse_legacy_settings(
      "<S><License> K1 </License><LicenseList>a,,  b ,</LicenseList><EnableCDN>1</EnableCDN></S>");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (LegacySettings{"K1", {"a", "b"}, true}));
  EXPECT_EQ(init::split_license_list(""), std::vector<std::string>{});
  EXPECT_EQ(init::split_license_list(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(init::split_license_list("\u3000k1\u3000,k2"), (std::vector<std::string>{"k1", "k2"}));
  // Broken documents give nothing, found elements or not.
  for (const char* broken : {"", "<S><License>K1</License>", "<S><License>K1</S>", "not xml"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(parse_legacy_settings(broken));
  }
}

// 500,000 nested <a> elements around License; the parse must finish, find License and then still
// see the EnableCDN that follows the nest.
TEST(LegacySettings, DeeplyNestedFileIsReadWithoutExhaustingTheStack) {
  // Deep enough to overflow the stack of a walk that recurses per level, even a thread's.
  constexpr int kDepth = 500'000;
  std::string xml = "<S>";
  for (int i = 0; i < kDepth; ++i) xml += "<a>";
  xml += "<License>K1</License>";
  for (int i = 0; i < kDepth; ++i) xml += "</a>";
  // After the nest closes, text of S is not License's.
  xml += "stray<EnableCDN>1</EnableCDN></S>";
  // Expected: License K1, an empty list and CDN on; the text "stray" belongs to S and must not be
  // added to License's value.
  auto parsed = parse_legacy_settings(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (LegacySettings{"K1", {}, true}));
}

// legacy_config_dir joins ProgramData with the legacy folder name. A value that is not valid UTF-8
// and a missing variable both fall back to the fixed /var/lib path.
TEST(LegacyFolder, FolderFollowsProgramData) {
  test::TempDir dir;
  {
    ScopedEnv env("ProgramData", dir.path().string());
    EXPECT_EQ(init::legacy_config_dir(), dir.path() / "Penwright");
  }
  {
    ScopedEnv env("ProgramData", "/tmp/\xff");
    EXPECT_EQ(init::legacy_config_dir(), fs::path("/var/lib/Penwright"));
  }
  ScopedUnset unset("ProgramData");
  EXPECT_EQ(init::legacy_config_dir(), fs::path("/var/lib/Penwright"));
}

// directory_size adds up regular files at every depth: 100 + 20 + 3 = 123. The links to the
// 50,000-byte file and to its folder are neither followed nor counted. A missing folder gives 0,
// not an error.
TEST(LegacyFolder, SizeCountsRealFilesOnly) {
  test::TempDir dir;
  const fs::path legacy = dir.path() / "Penwright";
  const fs::path elsewhere = dir.path() / "big";
  fs::create_directories(legacy / "sub" / "deeper");
  fs::create_directories(elsewhere);
  write_text(legacy / "settingsV2.config", std::string(100, 'a'));
  write_text(legacy / "sub" / "x", std::string(20, 'b'));
  write_text(legacy / "sub" / "deeper" / "y", std::string(3, 'c'));
  write_text(elsewhere / "huge", std::string(50'000, 'd'));
  fs::create_directory_symlink(elsewhere, legacy / "link-to-tree");
  fs::create_symlink(elsewhere / "huge", legacy / "link-to-file");
  EXPECT_EQ(init::directory_size(legacy), 123u);
  EXPECT_EQ(init::directory_size(dir.path() / "missing"), 0u);

  // probe_legacy_config reports the folder's path and the same 123-byte size.
  auto info = init::probe_legacy_config(legacy);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, legacy.string());
  EXPECT_EQ(info->size, 123u);
  // A link to a folder counts as the folder.
  fs::create_directory_symlink(legacy, dir.path() / "via-link");
  // A link to the folder is accepted, while a plain file and a missing path give nullopt.
  EXPECT_TRUE(init::probe_legacy_config(dir.path() / "via-link"));
  write_text(dir.path() / "plain-file", "x");
  EXPECT_FALSE(init::probe_legacy_config(dir.path() / "plain-file"));
  EXPECT_FALSE(init::probe_legacy_config(dir.path() / "missing"));
}

// get_legacy_config reports the path and size 5, the one five-byte file in a subfolder. The delete
// command removes the whole tree and logs one info line naming it; after that, get returns null.
TEST(LegacyFolder, CommandsShowAndDeleteTheFolder) {
  InitRig rig;
  fs::create_directories(rig.legacy_dir() / "sub");
  write_text(rig.legacy_dir() / "sub" / "a", "12345");
  auto shown = rig.app.call("get_legacy_config");
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, (nlohmann::ordered_json{{"path", rig.legacy_dir().string()}, {"size", 5}}));

  log::ScopedCapture log;
  auto deleted = rig.app.call("delete_legacy_config");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, nullptr);
  EXPECT_FALSE(fs::exists(rig.legacy_dir()));
  EXPECT_TRUE(log.contains(log::Level::Info, "已删除旧版配置目录：" + rig.legacy_dir().string()));
  EXPECT_EQ(rig.app.call("get_legacy_config"), nlohmann::ordered_json(nullptr));
  // Deleting what is gone succeeds quietly.
  EXPECT_EQ(rig.app.call("delete_legacy_config"), nlohmann::ordered_json(nullptr));
  // The second delete logged nothing, so the count stays at one.
  EXPECT_EQ(log.count(log::Level::Info, "已删除旧版配置目录"), 1u);
}

// Immutable where the file system allows it (root too), else a folder whose mode forbids it.
TEST(LegacyFolder, DeleteFailureIsWordedInChinese) {
  // The locked subfolder holds a file, so removing the tree has to delete an entry inside it.
  test::TempDir dir;
  const fs::path legacy = dir.path() / "Penwright";
  fs::create_directories(legacy / "locked");
  write_text(legacy / "locked" / "f", "x");
  // set_immutable returns whether the flag could be set. Without it, the folder is left read and
  // execute only, which stops a non-root user from deleting the file inside.
  const bool immutable = test::set_immutable(legacy / "locked", true);
  if (!immutable) {
    // Root ignores mode bits, so the mode fallback would not make the delete fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root removes what the folder's mode forbids";
    fs::permissions(legacy / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  Status removed = init::remove_legacy_config(legacy);
  // Both locks are undone before any assertion, because a failing ASSERT returns at once and
  // TempDir must still be able to remove the folder.
  test::set_immutable(legacy / "locked", false);
  fs::permissions(legacy / "locked", fs::perms::owner_all);
  ASSERT_FALSE(removed);
  // The message depends on which lock was used: the immutable flag gives the "operation not
  // permitted" wording, the mode gives the "no access" wording.
  EXPECT_EQ(removed.error().text(),
            immutable ? "删除旧版配置失败：操作不被允许（文件或文件夹可能被设为不可修改）"
                      : "删除旧版配置失败：没有访问权限");
}

}  // namespace
}  // namespace tarvok::test
