#include "shell/settings_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "file_fixture.hpp"
#include "settings_test_support.hpp"
#include "shell/headless_shell.hpp"
#include "test_util.hpp"
#include "timestamp/persist.hpp"

namespace tarvok::shell {
namespace {

TEST(SettingsStore, OneInstancePerNormalisedPathSharedByBothSides) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  auto page = SettingsStore::open(dir.path() / "config.json", kNever);
  auto native = SettingsStore::open(dir.path() / "sub" / ".." / "." / "config.json", kNever);
  ASSERT_TRUE(page && native);
  EXPECT_EQ(page->get(), native->get());

  (*page)->set("accounts", "a,b");
  (*native)->set("timestamp_servers", nlohmann::json::array());
  ASSERT_TRUE((*native)->save());
  nlohmann::json saved = read_json(dir.path() / "config.json");
  EXPECT_EQ(saved["accounts"], "a,b");
  EXPECT_TRUE(saved.contains("timestamp_servers"));
}

TEST(SettingsStore, FileThatCannotBeReadOrParsedIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    const char* says;
  };
  const Case cases[] = {
      {"not json", "{\"accounts\": \"a\"", "不是有效的 JSON"},
      {"empty file", "", "不是有效的 JSON"},
      {"array", "[1, 2]", "的内容不是 JSON 对象"},
      {"string", "\"x\"", "的内容不是 JSON 对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "config.json";
    write_text(path, c.content);
    auto store = SettingsStore::open(path, 1ms);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().text().find(c.says), std::string::npos) << store.error().text();
    EXPECT_NE(store.error().text().find(path.string()), std::string::npos);
    EXPECT_EQ(SettingsStore::find(path), nullptr);
    SettingsStore::flush_all();
    EXPECT_EQ(read_text(path), c.content);
  }

  TempDir dir;
  auto path = dir.path() / "config.json";
  std::filesystem::create_directories(path / "keep");  // reading fails with an I/O error
  auto store = SettingsStore::open(path, 1ms);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("无法读取设置文件"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path / "keep"));
}

TEST(SettingsStore, MissingFileStartsEmptyAndIsWrittenOnlyOnSave) {
  TempDir dir;
  auto path = dir.path() / "new" / "config.json";
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->length(), 0u);
  (*store)->set("network", "cdn");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE((*store)->has_unsaved_changes());
  SettingsStore::flush_all();
  EXPECT_EQ(read_json(path), (nlohmann::json{{"network", "cdn"}}));
  EXPECT_FALSE((*store)->has_unsaved_changes());
}

TEST(SettingsStore, AutoSaveFollowsTheLastChange) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  auto store = SettingsStore::open(path, 20ms);
  ASSERT_TRUE(store);
  (*store)->set("a", 1);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  EXPECT_TRUE(eventually([&] { return !(*store)->has_unsaved_changes(); }));
  EXPECT_EQ(read_json(path), (nlohmann::json{{"a", 1}}));

  // Trailing: a change inside the delay pushes the save back. Checked only when this thread
  // kept to the timing; a late wake-up proves nothing either way.
  TempDir dir2;
  auto path2 = dir2.path() / "config.json";
  constexpr auto delay = 400ms;
  auto trailing = SettingsStore::open(path2, delay);
  ASSERT_TRUE(trailing);
  auto start = std::chrono::steady_clock::now();
  (*trailing)->set("a", 1);
  std::this_thread::sleep_for(250ms);
  (*trailing)->set("b", 2);
  auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(250ms);  // past the first change's deadline, before the second's
  bool written_early = std::filesystem::exists(path2);
  auto checked = std::chrono::steady_clock::now();
  if (second - start < delay && checked - second < delay) {
    EXPECT_FALSE(written_early);
  }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path2); }));
  EXPECT_TRUE(eventually([&] { return read_json(path2) == nlohmann::json{{"a", 1}, {"b", 2}}; }));
}

// Which file stands at the path: a replacement gives a new inode and a new change time.
std::pair<ino_t, std::int64_t> written_file(const std::filesystem::path& p) {
  struct stat info {};
  if (::stat(p.c_str(), &info) != 0) return {0, 0};
  return {info.st_ino, info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

TEST(SettingsStore, AChangeSavedAtOnceIsNotWrittenAgainByTheAutoSave) {
  // The page sets a key and saves at once; the auto-save that the change armed finds nothing left.
  TempDir dir;
  auto path = dir.path() / "config.json";
  auto store = SettingsStore::open(path, 50ms);
  ASSERT_TRUE(store);
  for (int toggle = 0; toggle < 20; ++toggle) {
    SCOPED_TRACE(toggle);
    const std::uint64_t rounds = (*store)->auto_save_rounds();
    const auto before = written_file(path);
    (*store)->set("never_show_sign_ok_hint", toggle % 2 == 0);
    ASSERT_TRUE((*store)->save());
    const auto saved = written_file(path);
    EXPECT_NE(saved, before);
    ASSERT_TRUE(eventually([&] { return (*store)->auto_save_rounds() > rounds; }));
    EXPECT_EQ(written_file(path), saved);
    // Nothing changed since: a save asked for writes nothing either.
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(written_file(path), saved);
  }
  EXPECT_EQ(read_json(path)["never_show_sign_ok_hint"], false);
}

// Another program that writes the file the moment the store's save has renamed its copy into
// place, as an editor that saves on every change it sees does. It adds a key to what it finds,
// in place or through a copy of its own renamed over the file.
class EditorAfterEachSave {
 public:
  EditorAfterEachSave(std::filesystem::path file, bool in_place)
      : file_(std::move(file)), in_place_(in_place) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ >= 0) ::inotify_add_watch(inotify_, file_.parent_path().c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { run(); });
  }
  ~EditorAfterEachSave() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
  }
  bool watching() const { return inotify_ >= 0; }

  // The next rename of a file into the settings file's place is answered with the key.
  void answer_next_save_with(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  // True once the answer is written.
  bool wait_answered() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(10), [&] { return key_.empty(); });
  }

 private:
  // Whether the events waiting name the settings file.
  bool drain() {
    bool named = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got <= 0) return named;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && file_.filename() == event->name) named = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd wait{inotify_, POLLIN, 0};
      if (::poll(&wait, 1, 5) <= 0 || !drain()) continue;
      std::string key;
      {
        std::lock_guard lock(mutex_);
        key = key_;
      }
      if (key.empty()) continue;
      nlohmann::json content = nlohmann::json::parse(read_text(file_), nullptr, false);
      if (!content.is_object()) content = nlohmann::json::object();
      content[key] = true;
      if (in_place_) {
        write_text(file_, content.dump());
      } else {
        const std::filesystem::path copy = file_.string() + ".editor";
        write_text(copy, content.dump());
        std::filesystem::rename(copy, file_);
      }
      drain();  // its own rename is no save of the store's
      {
        std::lock_guard lock(mutex_);
        key_.clear();
      }
      done_.notify_all();
    }
  }

  const std::filesystem::path file_;
  const bool in_place_;
  int inotify_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::string key_;
  bool stopping_ = false;
  std::thread thread_;
};

// What another program writes right after the store's own save is never taken for the store's
// own copy: the next change is saved over it, and it stays.
TEST(SettingsStore, AWriteRightAfterTheStoresOwnSaveIsKept) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "written in place" : "renamed over");
    TempDir dir;
    auto path = dir.path() / "config.json";
    auto store = SettingsStore::open(path, kNever);
    ASSERT_TRUE(store);
    EditorAfterEachSave editor(path, in_place);
    ASSERT_TRUE(editor.watching());
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
      editor.answer_next_save_with(fmt::format("editor_{}", round));
      (*store)->set(fmt::format("store_{}", round), round);
      ASSERT_TRUE((*store)->save());
      ASSERT_TRUE(editor.wait_answered());
    }
    (*store)->set("last", true);
    ASSERT_TRUE((*store)->save());

    const nlohmann::json saved = read_json(path);
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(saved.value(fmt::format("editor_{}", round), false), true) << round;
      EXPECT_EQ(saved.value(fmt::format("store_{}", round), -1), round);
    }
    EXPECT_EQ(saved.value("last", false), true);
  }
}

TEST(SettingsStore, CrashBetweenWriteAndRenameLeavesTheOldFile) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"accounts":"old"})");
  bool reached = false;
  const auto temp = SettingsStore::temp_path(path);
  Status abandoned = files::replace_file(path, temp, R"({"accounts":"new"})", [&] {
    reached = true;
    // The new content is complete on disk beside the untouched old file.
    EXPECT_EQ(read_text(temp), R"({"accounts":"new"})");
    EXPECT_EQ(read_text(path), R"({"accounts":"old"})");
    return false;  // the process dies here
  });
  EXPECT_TRUE(reached);
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(read_text(path), R"({"accounts":"old"})");

  // The next start reads the old file and its next save replaces the leftover.
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("accounts"), "old");
  (*store)->set("accounts", "newer");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read_json(path)["accounts"], "newer");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(SettingsStore, DirectSpeedWriteGoesThroughTheOpenStore) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"accounts":"a"})");
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  (*store)->set("active_account", "a");  // not saved yet

  const nlohmann::json servers =
      nlohmann::json::parse(R"([{"ewma_ms":80.0,"name":"Sectigo","updated_at":5}])");
  timestamp::write_timestamp_servers_file(platform::SettingsFile::by_name(path), servers);

  nlohmann::json saved = read_json(path);
  EXPECT_EQ(saved["accounts"], "a");
  EXPECT_EQ(saved["active_account"], "a");
  EXPECT_EQ(saved["timestamp_servers"], servers);
  EXPECT_EQ((*store)->get("timestamp_servers"), servers);
}

TEST(SettingsStore, ReloadKeepsTheContentWhenTheFileWentBad) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"a":1})");
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  write_text(path, R"({"a":2,"b":3})");
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*store)->get("a"), 2);

  write_text(path, "garbage");
  EXPECT_FALSE((*store)->reload());
  EXPECT_EQ((*store)->get("a"), 2);
  EXPECT_EQ(read_text(path), "garbage");
}

TEST(SettingsStore, ChangesJustBeforeExitAreSaved) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  auto store = SettingsStore::open(path, kNever);
  ASSERT_TRUE(store);
  HeadlessShell shell({});
  (*store)->set("log_level", "debug");
  shell.request_exit(0);
  EXPECT_EQ(shell.wait_for_exit(), 0);
  EXPECT_EQ(read_json(path)["log_level"], "debug");
}

}  // namespace
}  // namespace tarvok::shell
