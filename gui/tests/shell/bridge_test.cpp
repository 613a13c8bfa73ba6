/*
 * Tests the shell bridge through a test::Rig, with APPDATA pointed at a temporary folder for each
 * test. The Gate cases check which "shell:" commands the page may call, and that calls from
 * another window label or from a non-local origin are refused with not_allowed_text. The
 * BridgeStore cases load a settings file into a resource id (rid) and drive the store commands
 * through it. They also check that the page's writes and a native SettingsStore's writes to the
 * same file both survive. Further cases confine store paths to the data folder and leave a corrupt
 * file untouched.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "rig.hpp"
#include "test_util.hpp"

namespace tarvok::shell {
namespace {

using nlohmann::ordered_json;

// A private data folder for one test.
class AppDataScope {
 public:
  // The data folder the bridge is expected to use, under the temporary APPDATA.
  std::filesystem::path data_dir() const { return dir_.path() / "Tarvok"; }

 private:
  // dir_ is declared before env_ so it is built first and env_ can read its path; on destruction
  // APPDATA is restored before the folder goes away.
  test::TempDir dir_;
  test::ScopedEnv env_{"APPDATA", dir_.path().string()};
};

TEST(Gate, ThePageGetsItsStoreItsWindowAndQueriesButCannotHideCloseOrMove) {
  AppDataScope scope;
  test::Rig rig;
  // store.load answers with a resource id that every later store command takes as "rid".
  auto rid = rig.call("shell:store.load", {{"path", (scope.data_dir() / "config.json").string()}});
  ASSERT_TRUE(rid) << rid.error().text();

  struct Case {
    const char* cmd;
    ordered_json args;
    bool allowed;
  };
  // Allowed and refused commands sit in one table. "shell:Store.set" shows that names match
  // case-sensitively, and "shell:" shows that a bare prefix is refused.
  const Case cases[] = {
      {"shell:store.set", {{"rid", *rid}, {"key", "k"}, {"value", 1}}, true},
      {"shell:store.save", {{"rid", *rid}}, true},
      {"shell:window.show", ordered_json::object(), true},
      {"shell:window.set_focus", ordered_json::object(), true},
      {"shell:window.take_drops", ordered_json::object(), true},
      {"shell:window.is_visible", ordered_json::object(), true},
      {"shell:window.outer_position", ordered_json::object(), true},
      {"shell:app.name", ordered_json::object(), true},
      {"shell:app.version", ordered_json::object(), true},
      {"shell:event.emit", {{"event", "x"}}, true},
      {"shell:window.hide", ordered_json::object(), false},
      {"shell:window.close", ordered_json::object(), false},
      {"shell:window.set_size", {{"width", 10}, {"height", 10}}, false},
      {"shell:window.set_position", {{"x", 0}, {"y", 0}}, false},
      {"shell:window.toggle_maximize", ordered_json::object(), false},
      {"shell:webview.close", ordered_json::object(), false},
      {"shell:tray.new", ordered_json::object(), false},
      {"shell:path.resolve_directory", ordered_json::object(), false},
      {"shell:Store.set", {{"rid", *rid}, {"key", "k"}, {"value", 1}}, false},
      {"shell:", ordered_json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = rig.call(c.cmd, c.args);
    if (c.allowed) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // Each refused call fails with exactly the not-allowed text for its name, not some other
      // error.
      EXPECT_EQ(r.error().text(), not_allowed_text(c.cmd));
    }
  }
  // The allowed shell:window.show in the table left the main window visible.
  EXPECT_TRUE(rig.shell.window("main")->visible);
  EXPECT_EQ(rig.call("shell:app.name"), "Tarvok");
  EXPECT_EQ(rig.call("shell:app.version"), "2.4.0");
  EXPECT_EQ(rig.call("shell:window.outer_position"), (ordered_json{{"x", 140}, {"y", 50}}));
}

TEST(Gate, ForeignPagesAndOtherWindowsAreRefused) {
  AppDataScope scope;
  auto options = test::main_window_options();
  // A second window, "other", exists, so refusal by window label can be tested against a real
  // window.
  options.windows.push_back({"other", "x", true, false, false, {}});
  test::Rig rig(test::Rig::All, options);
  const ordered_json load = {{"path", (scope.data_dir() / "config.json").string()}};
  struct Case {
    const char* cmd;
    ordered_json args;
    const char* window;
    bool local;
  };
  // Each case changes one thing from the accepted call at the end: the window is "other", the
  // origin is remote, the label is empty, or the label differs only in case. get_data_dir from a
  // remote origin is refused as well.
  const Case cases[] = {
      {"shell:store.load", load, "other", true},
      {"shell:store.load", load, "main", false},
      {"shell:store.load", load, "", true},
      {"shell:window.show", ordered_json::object(), "other", true},
      {"shell:window.show", ordered_json::object(), "Main", true},
      {"get_data_dir", ordered_json::object(), "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " from " + c.window + (c.local ? "" : " (remote)"));
    auto r = rig.call(c.cmd, c.args, c.window, c.local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), not_allowed_text(c.cmd));
  }
  // The refused show from "other" must have had no effect on that window.
  EXPECT_FALSE(rig.shell.window("other")->focused);
  // The same load from the local main window succeeds, so the refusals above came from origin and
  // label alone.
  EXPECT_TRUE(rig.call("shell:store.load", load, "main", true));
}

TEST(BridgeStore, PageAndNativeWritesToOneFileBothSurvive) {
  AppDataScope scope;
  test::Rig rig;
  const auto path = scope.data_dir() / "config.json";
  auto rid = rig.call("shell:store.load", {{"path", path.string()}, {"autoSave", 3'600'000}});
  ASSERT_TRUE(rid);
  // Loading the same path again, or asking get_store for it, gives the same rid, so one path maps
  // to one store.
  EXPECT_EQ(rig.call("shell:store.load", {{"path", path.string()}}), *rid);
  EXPECT_EQ(rig.call("shell:store.get_store", {{"path", path.string()}}), *rid);

  ASSERT_TRUE(rig.call("shell:store.set", {{"rid", *rid}, {"key", "accounts"}, {"value", "a,b"}}));
  // Native code opens the same file on its own and writes another key.
  auto native = SettingsStore::open(path);
  ASSERT_TRUE(native);
  (*native)->set("legacy_config_imported", true);
  ASSERT_TRUE((*native)->save());
  ASSERT_TRUE(rig.call("shell:store.set", {{"rid", *rid}, {"key", "network"}, {"value", "cdn"}}));
  ASSERT_TRUE(rig.call("shell:store.save", {{"rid", *rid}}));

  // After the page saves, the file holds all three keys, so the page's save did not drop the
  // native key.
  auto saved = nlohmann::json::parse(read_text(path));
  EXPECT_EQ(saved, (nlohmann::json{
                       {"accounts", "a,b"}, {"legacy_config_imported", true}, {"network", "cdn"}}));
  EXPECT_EQ(rig.call("shell:store.get", {{"rid", *rid}, {"key", "legacy_config_imported"}}), true);
  EXPECT_EQ(rig.call("shell:store.get", {{"rid", *rid}, {"key", "absent"}}), nullptr);
  // length and keys count the native key too, so the page's store sees that write.
  EXPECT_EQ(rig.call("shell:store.length", {{"rid", *rid}}), 3);
  EXPECT_EQ(rig.call("shell:store.keys", {{"rid", *rid}}),
            (ordered_json{"accounts", "legacy_config_imported", "network"}));
  // delete answers true for a key that existed, and has then reports it gone.
  EXPECT_EQ(rig.call("shell:store.delete", {{"rid", *rid}, {"key", "network"}}), true);
  EXPECT_EQ(rig.call("shell:store.has", {{"rid", *rid}, {"key", "network"}}), false);
}

TEST(BridgeStore, PathsOutsideTheDataFolderAndBadHandlesAreRefused) {
  AppDataScope scope;
  test::Rig rig;
  test::TempDir elsewhere;
  // Each of these is refused: another folder, a ".." step out of the data folder, a subfolder of
  // it, and a bare relative name.
  const std::string refused[] = {
      (elsewhere.path() / "config.json").string(),
      (scope.data_dir() / ".." / "config.json").string(),
      (scope.data_dir() / "sub" / "config.json").string(),
      "config.json",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    auto r = rig.call("shell:store.load", {{"path", path}});
    ASSERT_FALSE(r);
    // The error echoes the path exactly as the page gave it.
    EXPECT_EQ(r.error().text(), "store path outside the data folder: " + path);
  }
  // A refused load must not create the file it was given.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "config.json"));
  auto bad = rig.call("shell:store.get", {{"rid", 99}, {"key", "k"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "resource id 99 is invalid");
  // A rid given as a string fails the argument check before any lookup happens, so its error
  // differs from the unknown-id error for 99.
  auto wrong = rig.call("shell:store.get", {{"rid", "1"}, {"key", "k"}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("invalid args `rid` for command `shell:store.get`"),
            std::string::npos);
}

TEST(BridgeStore, ACorruptSettingsFileIsNeverReplaced) {
  AppDataScope scope;
  test::Rig rig;
  std::filesystem::create_directories(scope.data_dir());
  const auto path = scope.data_dir() / "config.json";
  // Invalid JSON is written on disk before the load is attempted.
  test::write_text(path, "{broken");
  auto r = rig.call("shell:store.load", {{"path", path.string()}});
  ASSERT_FALSE(r);
  // The failed load reports a JSON parse error, given in Chinese.
  EXPECT_NE(r.error().text().find("不是有效的 JSON"), std::string::npos);
  // Flushing every store after the failed load must leave the broken file byte for byte as it was.
  SettingsStore::flush_all();
  EXPECT_EQ(read_text(path), "{broken");
}

}  // namespace
}  // namespace tarvok::shell
