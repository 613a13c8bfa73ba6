// parse_installer through the bridge and the dispatcher, as the page calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../shell/rig.hpp"
#include "file_fixture.hpp"

namespace tarvok::app {
namespace {

using nlohmann::ordered_json;
using test::TempDir;

std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(ParseInstaller, AnswersTheListingObject) {
  TempDir dir;
  const Bytes installer =
      test::gunzip_file(std::string(TARVOK_FIXTURES_DIR) + "/inno/inno-is6.2.0_zip.exe.gz");
  ASSERT_FALSE(installer.empty());
  const std::string path = dir.put("setup.exe", installer).string();
  test::Rig rig;
  const auto answer = rig.call("parse_installer", {{"path", path}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(keys(*answer),
            (std::vector<std::string>{"kind", "format", "version", "compression", "solid",
                                      "appName", "fileCount", "totalSize", "totalSizeKind",
                                      "warnings", "files", "sourcePath", "sourceSize"}));
  EXPECT_EQ((*answer)["kind"], "inno");
  EXPECT_EQ((*answer)["sourcePath"], path);
  EXPECT_EQ((*answer)["fileCount"], (*answer)["files"].size());
  ASSERT_FALSE((*answer)["files"].empty());
  EXPECT_EQ(keys((*answer)["files"][0]),
            (std::vector<std::string>{"id", "path", "size", "sizeKind", "compressed", "modified",
                                      "extractable", "note", "runtimePath", "duplicate", "shared",
                                      "kind"}));
}

TEST(ParseInstaller, FailuresAreOneText) {
  TempDir dir;
  test::Rig rig;
  struct Case {
    std::string name;
    ordered_json args;
    std::string text;
  };
  const Case cases[] = {
      {"folder", {{"path", dir.path().string()}}, "选择的路径不是文件。"},
      {"empty file", {{"path", dir.put("empty.exe", {}).string()}}, "文件为空。"},
      {"no path", ordered_json::object(), "invalid args `path` for command `parse_installer`: "},
      {"path not a text", {{"path", 5}}, "invalid args `path` for command `parse_installer`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = rig.call("parse_installer", c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text().rfind(c.text, 0), 0u) << answer.error().text();
  }
}

}  // namespace
}  // namespace tarvok::app
