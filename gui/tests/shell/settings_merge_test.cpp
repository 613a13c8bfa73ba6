// What the file holds decides: changes made while it cannot be read, or while another program
// rewrites it, go over what it holds when it is read again.
#include "shell/settings_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "file_fixture.hpp"
#include "platform/settings_file.hpp"
#include "settings_test_support.hpp"
#include "shell/settings_edit.hpp"
#include "test_util.hpp"

namespace tarvok::shell {
namespace {

using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Parses the form and applies it to key "k" of a copy of settings. A refused form fails the test
// and leaves settings unchanged.
json edited(json settings, const json& form) {
  auto edit = parse_settings_edit(form);
  EXPECT_TRUE(edit) << form.dump();
  if (edit) apply_settings_edit(settings, "k", *edit);
  return settings;
}

TEST(SettingsEdit, EachKindAppliesToWhatTheFileHolds) {
  struct Case {
    const char* name;
    json before;
    json form;
    json after;
  };
  // A list is a comma-separated string. list_add trims entries and drops empty ones, so " A, B ,,"
  // with {B, C, " D "} gives A,B,C,D. An absent or non-string value counts as an empty list,
  // list_remove drops every copy, and clear_if empties only an equal value.
  const Case cases[] = {
      {"set over a value", {{"k", 1}, {"o", 2}}, {{"set", "x"}}, {{"k", "x"}, {"o", 2}}},
      {"set where absent", {{"o", 2}}, {{"set", nullptr}}, {{"k", nullptr}, {"o", 2}}},
      {"erase", {{"k", 1}, {"o", 2}}, {{"erase", true}}, {{"o", 2}}},
      {"fields keep the others",
       {{"k", {{"a", 1}, {"b", 2}}}},
       {{"fields", {{"b", 3}, {"c", 4}}}},
       {{"k", {{"a", 1}, {"b", 3}, {"c", 4}}}}},
      {"fields over a text", {{"k", "x"}}, {{"fields", {{"a", 1}}}}, {{"k", {{"a", 1}}}}},
      {"list gains what it lacks, in order",
       {{"k", " A, B ,,"}},
       {{"list_add", {"B", "C", " D "}}},
       {{"k", "A,B,C,D"}}},
      {"list where absent", json::object(), {{"list_add", {"A"}}}, {{"k", "A"}}},
      {"list over a number", {{"k", 5}}, {{"list_add", {"A"}}}, {{"k", "A"}}},
      {"list loses every copy", {{"k", "A,B,A"}}, {{"list_remove", {"A", "Z"}}}, {{"k", "B"}}},
      {"clear_if the value", {{"k", "A"}}, {{"clear_if", "A"}}, {{"k", ""}}},
      {"clear_if another value", {{"k", "B"}}, {{"clear_if", "A"}}, {{"k", "B"}}},
      {"clear_if where absent", json::object(), {{"clear_if", "A"}}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edited(c.before, c.form), c.after);
  }
}

TEST(SettingsEdit, MalformedFormsAreRefused) {
  // Refused forms: one that is not an object, an empty one, one with two kinds, an unknown kind,
  // and kinds whose argument has the wrong type (fields needs an object, list_add a list,
  // list_remove only strings).
  const json forms[] = {
      json::array(),     json::object(),      {{"set", 1}, {"erase", true}}, {{"replace", 1}},
      {{"fields", "x"}}, {{"list_add", "A"}}, {{"list_remove", {"A", 1}}},
  };
  for (const json& form : forms) {
    SCOPED_TRACE(form.dump());
    EXPECT_FALSE(parse_settings_edit(form));
  }
}

// A file with every key the page reads, none at its default.
json user_file() {
  return {{"accounts", "A,B"},
          {"active_account", "A"},
          {"network", "cdn"},
          {"log_level", "warn"},
          {"sign_prefs", {{"sha1", true}, {"append", true}}},
          {"other", {1, 2}}};
}

void hold(const std::filesystem::path& path, const char* key, const json& form) {
  // hold records the form for this path and key; a failure fails the test with the store's
  // message.
  Status held = SettingsStore::hold(path, key, form, kNever);
  ASSERT_TRUE(held) << held.error().text();
}

// The changes of a user who added and switched to K, removed it again, added J and turned one
// switch, while the file could not be read.
void hold_user_changes(const std::filesystem::path& path) {
  hold(path, "accounts", {{"list_add", {"K"}}});
  hold(path, "active_account", {{"set", "K"}});
  hold(path, "accounts", {{"list_remove", {"K"}}});
  hold(path, "active_account", {{"clear_if", "K"}});
  hold(path, "accounts", {{"list_add", {"J"}}});
  hold(path, "sign_prefs", {{"fields", {{"sha256", false}}}});
}

// Of the held changes only J and the sha256 switch show in the result: K is added and removed
// again, and active_account stays A.
json user_file_with_changes() {
  json want = user_file();
  want["accounts"] = "A,B,J";
  want["sign_prefs"]["sha256"] = false;
  return want;
}

TEST(SettingsStore, ChangesHeldWhileUnreadableGoOverTheMendedFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // How the mend is noticed: the page opening it again, or the exit.
    bool by_exit;
  };
  // Two ways to be unreadable: JSON cut short, and a folder in the file's place.
  const Case cases[] = {
      {"not json, noticed by an opening",
       [](const auto& p) { write_text(p, R"({"accounts": "A")"); }, false},
      {"a folder, noticed at exit",
       [](const auto& p) { std::filesystem::create_directories(p / "inside"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "config.json";
    c.make(path);
    // The open must fail before the changes are held, so they wait for a readable file.
    ASSERT_FALSE(SettingsStore::open(path, kNever));
    hold_user_changes(path);

    // Still unreadable: tried again, nothing written over it, the store not handed out.
    EXPECT_FALSE(SettingsStore::open(path, kNever));
    SettingsStore::flush_all();
    EXPECT_EQ(SettingsStore::find(path), nullptr);
    // Nothing may have written J to the path. In the folder case the path is not a regular file at
    // all.
    EXPECT_FALSE(std::filesystem::is_regular_file(path) &&
                 read_text(path).find('J') != std::string::npos);

    // remove_all clears either the broken file or the folder before the mended file is written.
    std::filesystem::remove_all(path);
    write_text(path, user_file().dump());
    if (c.by_exit) {
      SettingsStore::flush_all();
    } else {
      auto store = SettingsStore::open(path, kNever);
      ASSERT_TRUE(store) << store.error().text();
      // Opening applies the held changes and saves them straight away, so the store reports
      // nothing unsaved and already holds J.
      EXPECT_FALSE((*store)->has_unsaved_changes());
      EXPECT_EQ((*store)->get("accounts"), "A,B,J");
    }
    // Written at once, without another change.
    EXPECT_EQ(read_json(path), user_file_with_changes());
  }
}

TEST(SettingsStore, AChangeOnAReadableFileIsNotHeldBack) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  write_text(path, user_file().dump());
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  // On a readable file with an open store, the held edit applies at once: active_account A is
  // cleared to empty.
  hold(path, "active_account", {{"clear_if", "A"}});
  EXPECT_EQ((*store)->get("active_account"), "");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read_json(path)["active_account"], "");
}

// Another program's write while the store holds the file open.
struct Rewrite {
  const char* name;
  std::function<void(const std::filesystem::path&, const json&)> write;
};

void in_place(const std::filesystem::path& p, const json& v) {
  write_text(p, v.dump());
}

void renamed_over(const std::filesystem::path& p, const json& v) {
  const auto copy = p.parent_path() / "editor.tmp";
  write_text(copy, v.dump());
  std::filesystem::rename(copy, p);
}

TEST(SettingsStore, AnotherProgramsWriteIsReadAgainBeforeASave) {
  const Rewrite rewrites[] = {{"in place", in_place}, {"renamed over", renamed_over}};
  for (const Rewrite& r : rewrites) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const auto path = dir.path() / "config.json";
    write_text(path, user_file().dump());
    auto store = SettingsStore::open(path, kNever);
    ASSERT_TRUE(store);
    // A write of our own first: what is compared is what was last written, not only read.
    (*store)->set("log_level", "debug");
    ASSERT_TRUE((*store)->save());

    json theirs = read_json(path);
    theirs["accounts"] = "A,B,Z";
    theirs["network"] = "local";
    // Their write changes accounts and network after our save of debug.
    r.write(path, theirs);

    (*store)->edit("accounts", *parse_settings_edit({{"list_add", {"K"}}}));
    (*store)->set("default_cert_id", 7);
    ASSERT_TRUE((*store)->save());
    json want = theirs;
    // The save reads their write again first: K goes onto their A,B,Z, the new key is added, and
    // their network value local survives and is seen by get.
    want["accounts"] = "A,B,Z,K";
    want["default_cert_id"] = 7;
    EXPECT_EQ(read_json(path), want);
    EXPECT_EQ((*store)->get("network"), "local");
  }
}

// An editor that renames its copy over the file just as a save puts its own in place loses
// nothing: the save takes its copy back, reads the editor's write and saves over that.
TEST(SettingsStore, AnEditorsRenameRacingTheSaveIsMergedNotLost) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  write_text(path, user_file().dump());
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  json theirs = user_file();
  theirs["network"] = "local";
  bool raced = false;
  // The hook renames the editor's copy over the file while the save replaces it. raced lets it
  // fire only once, and the hook is cleared before the checks.
  platform::set_replacement_race_for_tests([&](const std::filesystem::path& file) {
    if (raced) return;
    raced = true;
    renamed_over(file, theirs);
  });
  (*store)->set("log_level", "debug");
  const Status saved = (*store)->save();
  platform::set_replacement_race_for_tests({});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(raced);
  json want = theirs;
  want["log_level"] = "debug";
  EXPECT_EQ(read_json(path), want);
  EXPECT_EQ((*store)->get("network"), "local");
}

TEST(SettingsStore, AFileMadeUnreadableByAnotherProgramIsNotWrittenOver) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  write_text(path, user_file().dump());
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  // The rename gives the path a new file, which is then written with text that is not JSON.
  renamed_over(path, json::object());
  write_text(path, "{broken");

  (*store)->set("log_level", "debug");
  Status saved = (*store)->save();
  // The save is refused with a message saying the file is not valid JSON. The text is left as it
  // was, and the store keeps its own view, with accounts still A,B.
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("不是有效的 JSON"), std::string::npos)
      << saved.error().text();
  EXPECT_EQ(read_text(path), "{broken");
  EXPECT_EQ((*store)->get("accounts"), "A,B");

  // Once the file is readable again, the next save merges their accounts Q with our pending
  // log_level. The keys the store had read earlier are not brought back.
  write_text(path, json{{"accounts", "Q"}}.dump());
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read_json(path), (json{{"accounts", "Q"}, {"log_level", "debug"}}));
}

TEST(SettingsStore, AFileRemovedByAnotherProgramGetsOnlyThePendingChanges) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  write_text(path, user_file().dump());
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  // With the file gone, the save writes only the pending change, not the keys read at open.
  std::filesystem::remove(path);
  (*store)->set("log_level", "debug");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read_json(path), (json{{"log_level", "debug"}}));
}

}  // namespace
}  // namespace tarvok::shell
