/*
 * Checks how timestamp server speeds become settings JSON and how write_timestamp_servers_file
 * stores them. Each server is written as an object with ewma_ms rounded to one decimal or null,
 * name and updated_at. The writer reads the existing file and replaces only its timestamp_servers
 * key. It then writes the result to a temporary file named config.json.<pid>.tmp and renames that
 * over the original. The tests pin the exact two-space indented output, a single warning with the
 * file left untouched on bad input, owner-only permissions, links left unfollowed, and whole
 * writes under concurrent callers.
 */
#include "timestamp/persist.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

// Compact form of a two-entry list as the writer receives it; the second entry's null speed is how
// an unmeasured server is stored.
const nlohmann::json kServers = nlohmann::json::parse(
    R"([{"ewma_ms":94.0,"name":"Sectigo","updated_at":0},{"ewma_ms":null,"name":"Certum","updated_at":5}])");

// The same list as it appears one level deep in a two-space indented file: its first line has no
// indent because it follows the key, and the closing bracket sits at two spaces.
const char* const kServersIndented =
    "[\n"
    "    {\n"
    "      \"ewma_ms\": 94.0,\n"
    "      \"name\": \"Sectigo\",\n"
    "      \"updated_at\": 0\n"
    "    },\n"
    "    {\n"
    "      \"ewma_ms\": null,\n"
    "      \"name\": \"Certum\",\n"
    "      \"updated_at\": 5\n"
    "    }\n"
    "  ]";

// The server address is not persisted and keys come out sorted. The cases pin rounding on either
// side of the midpoint, with 94.05 going up to 94.1, and both infinity and NaN become null.
TEST(PersistedServer, RoundsToOneDecimalAndWritesNullWhenNotMeasured) {
  struct Case {
    double ewma;
    const char* json;
  };
  const Case cases[] = {
      {94.04, R"({"ewma_ms":94.0,"name":"S","updated_at":7})"},
      {94.06, R"({"ewma_ms":94.1,"name":"S","updated_at":7})"},
      {94.05, R"({"ewma_ms":94.1,"name":"S","updated_at":7})"},
      {0.0, R"({"ewma_ms":0.0,"name":"S","updated_at":7})"},
      {kInf, R"({"ewma_ms":null,"name":"S","updated_at":7})"},
      {std::numeric_limits<double>::quiet_NaN(), R"({"ewma_ms":null,"name":"S","updated_at":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ewma);
    EXPECT_EQ(persisted_json(to_persisted(ServerSpeed{"S", "http://x", c.ewma, 7})).dump(), c.json);
  }
}

TEST(DirectWrite, KeepsOtherKeysAndReplacesTheList) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string after;
  };
  // Every object, nested ones included, is written with sorted keys and two-space indent, and an
  // earlier timestamp_servers value, here an array of numbers, is replaced whole.
  const Case cases[] = {
      {"other key kept, keys sorted", R"({"log_level":"debug"})",
       std::string("{\n  \"log_level\": \"debug\",\n  \"timestamp_servers\": ") + kServersIndented +
           "\n}"},
      {"older list replaced, nested keys sorted",
       R"({"z":{"b":1,"a":[true]},"timestamp_servers":[1,2],"accounts":[]})",
       std::string("{\n  \"accounts\": [],\n  \"timestamp_servers\": ") + kServersIndented +
           ",\n  \"z\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  }\n}"},
      {"missing file", nullptr,
       std::string("{\n  \"timestamp_servers\": ") + kServersIndented + "\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "Tarvok" / "config.json";
    if (c.before != nullptr) {
      std::filesystem::create_directories(path.parent_path());
      write_text(path, c.before);
    }
    log::ScopedCapture cap;
    write_timestamp_servers_file(platform::SettingsFile::by_name(path), kServers);
    EXPECT_EQ(read_text(path), c.after);
    EXPECT_EQ(cap.count(log::Level::Warn), 0u);
    // Only the settings file is left behind; the temporary file was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  }
}

// The writer must log exactly one warning, keep the directory and its child in place, and leave no
// temporary file behind.
TEST(DirectWrite, UnreadableFileIsLeftAloneWithAWarning) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  // A folder in the file's place fails the read with an I/O error, as a damaged disk would.
  std::filesystem::create_directories(path / "keep");
  log::ScopedCapture cap;
  write_timestamp_servers_file(platform::SettingsFile::by_name(path), kServers);
  EXPECT_TRUE(std::filesystem::is_directory(path / "keep"));
  EXPECT_EQ(cap.count(log::Level::Warn, "保存时间戳服务器速度失败: 无法读取设置文件 "), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / fmt::format("config.json.{}.tmp", ::getpid())));
}

// Covers a top-level array, truncated JSON, an empty file, a bare string and null; each must stay
// byte for byte as it was, with one warning and no extra directory entry.
TEST(DirectWrite, AFileThatHoldsNoJsonObjectIsLeftAloneWithAWarning) {
  for (const char* before : {"[1,2,3]", "{\"accounts\": [", "", "\"text\"", "null"}) {
    SCOPED_TRACE(before);
    TempDir dir;
    auto path = dir.path() / "config.json";
    write_text(path, before);
    log::ScopedCapture cap;
    write_timestamp_servers_file(platform::SettingsFile::by_name(path), kServers);
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(cap.count(log::Level::Warn, "保存时间戳服务器速度失败: "), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// The read succeeds but the temporary file cannot be opened, so the rename never happens and the
// original content survives.
TEST(DirectWrite, FailedTemporaryWriteKeepsTheSettingsFile) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"accounts":["x"]})");
  // Something that cannot be opened for writing sits at the temporary name.
  std::filesystem::create_directories(dir.path() / fmt::format("config.json.{}.tmp", ::getpid()));
  log::ScopedCapture cap;
  write_timestamp_servers_file(platform::SettingsFile::by_name(path), kServers);
  EXPECT_EQ(read_text(path), R"({"accounts":["x"]})");
  EXPECT_EQ(cap.count(log::Level::Warn, "保存时间戳服务器速度失败: "), 1u);
}

// All cases share one directory, so each run first clears the folder and the link target. Whatever
// the earlier state, the result must have mode 0600, hold the new list and leave nothing at the
// temporary name.
TEST(DirectWrite, SettingsFileStaysOwnerOnlyAndNoLinkIsFollowed) {
  namespace fs = std::filesystem;
  constexpr auto kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
  TempDir dir;
  const auto folder = dir.path() / "Tarvok";
  const auto path = folder / "config.json";
  const auto temp = folder / fmt::format("config.json.{}.tmp", ::getpid());
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"missing folder and file", [] {}},
      {"file readable by all",
       [&] {
         fs::create_directories(folder);
         write_text(path, R"({"accounts":["k"]})");
         // Leaves the file at 0755, which the write must narrow to owner read and write.
         fs::permissions(path, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
       }},
      {"leftover temporary file",
       [&] {
         fs::create_directories(folder);
         write_text(temp, "half written");
         fs::permissions(temp, fs::perms::all);
       }},
      {"link at the temporary name",
       [&] {
         fs::create_directories(folder);
         write_text(dir.path() / "victim", "untouched");
         // The link points outside the folder; writing through it would change the victim file.
         fs::create_symlink(dir.path() / "victim", temp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove(dir.path() / "victim");
    c.setup();
    log::ScopedCapture cap;
    write_timestamp_servers_file(platform::SettingsFile::by_name(path), kServers);
    EXPECT_EQ(cap.count(log::Level::Warn), 0u);
    // Masking drops the file-type and special bits so only permission bits are compared.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, kOwnerFile);
    EXPECT_EQ(nlohmann::json::parse(read_text(path))["timestamp_servers"], kServers);
    // symlink_status makes a leftover link count even if its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (fs::exists(dir.path() / "victim")) {
      EXPECT_EQ(read_text(dir.path() / "victim"), "untouched");
    }
  }
}

// Six threads each write 25 different one-entry lists to one file. The end file must still parse,
// keep the accounts key and hold exactly one entry, which fails if two writes mix their bytes.
TEST(DirectWrite, ConcurrentWritersDoNotInterleave) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"accounts":["keep me"]})");
  log::ScopedCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        nlohmann::json list = nlohmann::json::array();
        list.push_back({{"ewma_ms", t * 100 + i}, {"name", "S"}, {"updated_at", 0}});
        write_timestamp_servers_file(platform::SettingsFile::by_name(path), list);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.count(log::Level::Warn), 0u);
  nlohmann::json result = nlohmann::json::parse(read_text(path));
  EXPECT_EQ(result["accounts"], nlohmann::json::array({"keep me"}));
  EXPECT_EQ(result["timestamp_servers"].size(), 1u);
}

}  // namespace
}  // namespace tarvok::timestamp
