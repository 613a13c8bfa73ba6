// parse_installer through the bridge and the dispatcher, as the page calls it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../shell/rig.hpp"
#include "archive_builder.hpp"
#include "bounded_child.hpp"
#include "file_fixture.hpp"
#include "lister/lister.hpp"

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

// The peak resident memory of a running process; its own, unlike a forked child's usage at exit,
// which also counts the pages of the test process it was forked from.
std::uint64_t peak_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// tarvok-headless answering one call line: its answer line and its peak memory once answered.
struct HeadlessRun {
  std::string answer;
  std::uint64_t peak_bytes = 0;
  int status = -1;
};

HeadlessRun run_headless(const TempDir& home, const std::string& call) {
  const std::string tool = std::string(TARVOK_BINARY_DIR) + "/gui/tarvok-headless";
  const std::string appdata = "APPDATA=" + home.path().string();
  int in[2];
  int out[2];
  HeadlessRun run;
  if (pipe(in) != 0 || pipe(out) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(125);
    close(in[1]);
    close(out[0]);
    putenv(const_cast<char*>(appdata.c_str()));
    execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  close(in[0]);
  close(out[1]);
  const std::string line = call + "\n";
  const bool sent = write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The answer is the first line; the program is idle once it is out.
  char buffer[1 << 16];
  while (sent && run.answer.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.answer.append(buffer, static_cast<std::size_t>(n));
  }
  run.peak_bytes = peak_of(child);
  close(in[1]);
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  waitpid(child, &run.status, 0);
  run.answer.resize(std::min(run.answer.size(), run.answer.find('\n')));
  return run;
}

// The command answers installers made to reach each bound of a listing (the row count, the row
// text, the warnings) within 256 MiB of the whole program, the listing's text written once.
TEST(ParseInstaller, CraftedInstallersAreAnsweredWithinTheProgramsBound) {
  constexpr std::uint64_t kProgramBound = 256ULL << 20;
  using test::RecordShape;
  struct Case {
    std::string what;
    std::uint64_t records;
    std::size_t name;
    RecordShape shape;
  };
  const Case cases[] = {
      {"2 M records of one short name", 2'000'000, 8, RecordShape::OneName},
      {"100,000 records of one 400-character name", 100'000, 400, RecordShape::OneName},
      {"100,000 records of names of their own", 100'000, 100, RecordShape::NameSuffixes},
      {"100,000 records, each its own 30,000-character plug-in zip", 100'000, 30'000,
       RecordShape::PluginArchiveBlocks},
  };
  TempDir home;
  const HeadlessRun idle = run_headless(home, R"({"id":1,"cmd":"get_data_dir","args":{}})");
  ASSERT_TRUE(WIFEXITED(idle.status)) << idle.answer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sanitizers add memory of their own, so the bound is not measured there; smaller
    // shapes keep their run short and the answer is still compared with the listing.
    const std::uint64_t records =
        test::kAddressLimitApplies ? c.records : std::min<std::uint64_t>(c.records, 5'000);
    const std::string path =
        home.put("setup.exe", test::records_installer(records, c.name, c.shape)).string();
    const ordered_json call = {{"id", 1}, {"cmd", "parse_installer"}, {"args", {{"path", path}}}};
    const HeadlessRun run = run_headless(home, call.dump());
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    const ordered_json answer = ordered_json::parse(run.answer);
    ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 400);
    const auto listing = lister::list_installer_files(path);
    ASSERT_TRUE(listing);
    EXPECT_EQ(answer["value"], ordered_json::parse(listing::to_json_text(*listing)));
    std::cout << c.what << ": peak " << (run.peak_bytes >> 20) << " MiB, idle "
              << (idle.peak_bytes >> 20) << " MiB, answer " << (run.answer.size() >> 20)
              << " MiB\n";
    if (test::kAddressLimitApplies) {
      EXPECT_LE(run.peak_bytes, kProgramBound);
    }
  }
}

}  // namespace
}  // namespace tarvok::app
