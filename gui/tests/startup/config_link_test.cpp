#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "file_fixture.hpp"
#include "shell/settings_store.hpp"
#include "timestamp/load.hpp"

namespace tarvok::app {
namespace {

namespace fs = std::filesystem;

// A config.json that is a link in the data folder: every reader refuses it as unreadable
// instead of reading what it points at.
TEST(ConfigLink, EveryReaderOfTheSettingsFileRefusesALink) {
  test::TempDir dir;
  const fs::path target = dir.path() / "planted.json";
  std::ofstream(target) << R"({"log_level": "trace",
    "timestamp_servers": [{"name": "Sectigo", "ewma_ms": 80, "updated_at": 7}]})";
  const fs::path settings = dir.path() / "Tarvok" / "config.json";
  fs::create_directories(settings.parent_path());

  // The same file through its own name is read: the checks below can fail.
  ASSERT_EQ(startup_log_level(platform::SettingsFile::by_name(target)), log::Level::Trace);
  ASSERT_EQ(timestamp::load_timestamp_servers(platform::SettingsFile::by_name(target))
                .servers.front()
                .name,
            "Sectigo");

  fs::create_symlink(target, settings);
  EXPECT_EQ(startup_log_level(platform::SettingsFile::by_name(settings)), log::Level::Info);
  const timestamp::LoadedServers servers =
      timestamp::load_timestamp_servers(platform::SettingsFile::by_name(settings));
  for (const auto& server : servers.servers) EXPECT_FALSE(std::isfinite(server.ewma_ms));
  auto store = shell::SettingsStore::open(settings);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "设置文件 " + settings.string() + " 是符号链接，为安全起见不读取");
}

}  // namespace
}  // namespace tarvok::app
