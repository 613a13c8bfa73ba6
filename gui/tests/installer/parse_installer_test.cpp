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
#include "inno_synth/synth.hpp"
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

// tarvok-headless answering call lines sent at once: its answer lines, in the order they came,
// and its peak memory once all are answered.
struct HeadlessRun {
  std::string answer;  // the first
  std::vector<std::string> answers;
  std::uint64_t peak_bytes = 0;
  int status = -1;
};

HeadlessRun run_headless(const TempDir& home, const std::vector<std::string>& calls) {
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
  std::string lines;
  for (const std::string& call : calls) lines += call + "\n";
  const bool sent = write(in[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  // One answer line per call; the program is idle once they are out.
  std::string got;
  char buffer[1 << 16];
  while (sent &&
         static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < calls.size()) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  run.peak_bytes = peak_of(child);
  close(in[1]);
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  waitpid(child, &run.status, 0);
  std::istringstream answers(got);
  for (std::string line; std::getline(answers, line);) run.answers.push_back(line);
  if (!run.answers.empty()) run.answer = run.answers.front();
  return run;
}

HeadlessRun run_headless(const TempDir& home, const std::string& call) {
  return run_headless(home, std::vector<std::string>{call});
}

// The command answers installers made to reach each bound of a listing (the row count, the row
// text, the warnings) within 256 MiB of the whole program, the listing's text written once.
TEST(ParseInstaller, CraftedInstallersAreAnsweredWithinTheProgramsBound) {
  constexpr std::uint64_t kProgramBound = lister::kProgramMemoryBound;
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

// Two listings asked for at once, each taking its whole account: the program stays within its
// bound, and both are answered in full.
TEST(ParseInstaller, ListingsAskedTogetherStayWithinTheProgramsBound) {
  TempDir home;
  const Bytes installer = test::full_account_installer();
  std::vector<std::string> calls;
  for (int id : {1, 2}) {
    const std::string path = home.put("setup" + std::to_string(id) + ".exe", installer).string();
    calls.push_back(
        ordered_json{{"id", id}, {"cmd", "parse_installer"}, {"args", {{"path", path}}}}.dump());
  }
  const HeadlessRun run = run_headless(home, calls);
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  ASSERT_EQ(run.answers.size(), 2u);
  for (const std::string& line : run.answers) {
    const ordered_json answer = ordered_json::parse(line);
    ASSERT_EQ(answer["ok"], true) << line.substr(0, 400);
    EXPECT_EQ(answer["value"]["fileCount"], 1);
    EXPECT_EQ(answer["value"]["warnings"], ordered_json::array()) << line.substr(0, 400);
  }
  std::cout << "two listings at once: peak " << (run.peak_bytes >> 20) << " MiB\n";
  if (test::kAddressLimitApplies) {
    EXPECT_LE(run.peak_bytes, lister::kProgramMemoryBound);
  }
}

// Twelve listings of an installer of many long-named files and three that fill their accounts,
// asked at once: each gives back what it held when it ends, so the program stays within its
// bound however many are asked, instead of every pool thread keeping the heap its listing grew.
TEST(ParseInstaller, HeavyListingsAskedTogetherStayWithinTheProgramsBound) {
  constexpr int kInnoCalls = 12;
  constexpr int kNsisCalls = 3;
  // The sanitizers add memory of their own, so there the bound is not measured and a smaller
  // shape keeps the run short.
  const unsigned files = test::kAddressLimitApplies ? 45'000 : 3'000;
  TempDir home;
  const std::string inno =
      home.put("heavy.exe", test::inno_synth::many_files_installer(files, 600)).string();
  const std::string nsis = home.put("nsis.exe", test::full_account_installer()).string();
  std::vector<std::string> calls;
  for (int id = 1; id <= kInnoCalls + kNsisCalls; ++id) {
    const std::string& path = id % 5 == 0 ? nsis : inno;
    calls.push_back(
        ordered_json{{"id", id}, {"cmd", "parse_installer"}, {"args", {{"path", path}}}}.dump());
  }
  const HeadlessRun run = run_headless(home, calls);
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  ASSERT_EQ(run.answers.size(), calls.size());
  std::vector<ordered_json> inno_counts;
  for (const std::string& line : run.answers) {
    const ordered_json answer = ordered_json::parse(line);
    ASSERT_EQ(answer["ok"], true) << line.substr(0, 400);
    if (answer["value"]["kind"] == "inno") {
      inno_counts.push_back(answer["value"]["fileCount"]);
    } else {
      EXPECT_EQ(answer["value"]["fileCount"], 1);
    }
  }
  // Each listing keeps to its own account: what else runs changes none of them.
  ASSERT_EQ(inno_counts.size(), static_cast<std::size_t>(kInnoCalls));
  EXPECT_GT(inno_counts[0], 0);
  EXPECT_EQ(std::count(inno_counts.begin(), inno_counts.end(), inno_counts[0]), kInnoCalls);
  std::cout << kInnoCalls + kNsisCalls << " heavy listings at once: peak " << (run.peak_bytes >> 20)
            << " MiB\n";
  if (test::kAddressLimitApplies) {
    EXPECT_LE(run.peak_bytes, lister::kProgramMemoryBound);
  }
}

}  // namespace
}  // namespace tarvok::app
