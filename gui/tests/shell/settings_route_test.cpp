// The settings store and the time-stamp speeds' writer reach config.json the same way: through the
// data folder as checked, checked again by name when it was removed or replaced, never by a name
// that a link now leads elsewhere.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/checked_folder.hpp"
#include "platform/settings_file.hpp"
#include "settings_test_support.hpp"
#include "shell/settings_store.hpp"
#include "test_util.hpp"
#include "timestamp/persist.hpp"

namespace tarvok::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Sets one key through a writer; the outcome of a store's save, none for the speeds' writer,
// which only logs its failures.
using Writer = std::function<std::optional<Status>(const platform::SettingsFile&, const fs::path&)>;

TEST(SettingsRoute, TheStoreAndTheSpeedsWriterGoThroughTheCheckedFolder) {
  const json servers = json::array({{{"name", "Local"}, {"ewma_ms", 5.0}, {"updated_at", 1}}});
  struct Way {
    const char* name;
    Writer write;
    const char* key;
  };
  const Way ways[] = {
      {"settings store",
       [](const platform::SettingsFile& file, const fs::path& spelled) -> std::optional<Status> {
         SettingsStore::reach_through(file);
         auto store = SettingsStore::open(spelled, kNever);
         if (!store) return fail(std::move(store.error()));
         (*store)->set("log_level", "debug");
         return (*store)->save();
       },
       "log_level"},
      {"time-stamp speeds",
       [&](const platform::SettingsFile& file, const fs::path&) -> std::optional<Status> {
         timestamp::write_timestamp_servers_file(file, servers);
         return std::nullopt;
       },
       "timestamp_servers"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The folder removed under the running program: made again by name and written there.
    {
      TempDir dir;
      const fs::path name = dir.path() / "Tarvok";
      auto folder = platform::CheckedFolder::open([&] { return platform::private_folder(name); });
      ASSERT_TRUE(folder) << folder.error().text();
      const platform::SettingsFile file(*folder, "config.json");
      fs::remove_all(name);
      const std::optional<Status> saved = way.write(file, name / "." / "config.json");
      if (saved) {
        ASSERT_TRUE(*saved) << saved->error().text();
      }
      const json written = json::parse(read_text(name / "config.json"), nullptr, false);
      EXPECT_TRUE(written.contains(way.key)) << read_text(name / "config.json");
    }
    // The name now a link to another folder: refused, and what the link leads to is untouched.
    {
      TempDir dir;
      const fs::path name = dir.path() / "Tarvok";
      const fs::path elsewhere = dir.path() / "elsewhere";
      auto folder = platform::CheckedFolder::open([&] { return platform::private_folder(name); });
      ASSERT_TRUE(folder) << folder.error().text();
      const platform::SettingsFile file(*folder, "config.json");
      write_text(name / "config.json", kContent);
      fs::rename(name, elsewhere);
      fs::create_directory_symlink(elsewhere, name);
      const std::optional<Status> saved = way.write(file, name / "." / "config.json");
      if (saved) {
        ASSERT_FALSE(*saved);
        EXPECT_EQ(saved->error().text(),
                  fmt::format("文件夹 {0} 已被删除或替换，重新检查未通过: {0} "
                              "不是当前用户私有的目录（是链接、不是目录或属于其他用户）",
                              name.string()));
      }
      EXPECT_EQ(read_text(elsewhere / "config.json"), kContent);
    }
  }
}

}  // namespace
}  // namespace tarvok::shell
