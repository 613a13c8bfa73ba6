/*
 * Checks that startup_log_level takes log_level from a settings file and falls back to Info for
 * anything it cannot use. Each test works in its own folder under the temp directory, named from
 * the run's random seed and the test name, which TearDown removes.
 */
#include "app/startup.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvok::app {
namespace {

class StartupLogLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvok-startup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites config.json on each call, so every case reads only its own content.
  std::filesystem::path write(const std::string& content) {
    const auto path = dir_ / "config.json";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(StartupLogLevel, ReadsTheSettingsFileOrFallsBackToInfo) {
  struct Case {
    const char* content;
    log::Level level;
  };
  // A name is matched with surrounding spaces and letter case ignored, and warning gives Warn. An
  // unknown name, a non-string value, a missing key, a top-level array, cut JSON and an empty file
  // each give Info.
  const Case cases[] = {
      {R"({"log_level": " DEBUG "})", log::Level::Debug},
      {R"({"log_level": "warning", "other": 1})", log::Level::Warn},
      {R"({"log_level": "off"})", log::Level::Off},
      {R"({"log_level": "verbose"})", log::Level::Info},
      {R"({"log_level": 4})", log::Level::Info},
      {R"({"log_level": null})", log::Level::Info},
      {R"({})", log::Level::Info},
      {R"(["log_level", "debug"])", log::Level::Info},
      {R"({"log_level": "debug")", log::Level::Info},  // cut JSON
      {"", log::Level::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(startup_log_level(platform::SettingsFile::by_name(write(c.content))), c.level);
  }
  // A file that does not exist also gives Info rather than an error.
  EXPECT_EQ(startup_log_level(platform::SettingsFile::by_name(dir_ / "missing.json")),
            log::Level::Info);
}

}  // namespace
}  // namespace tarvok::app
