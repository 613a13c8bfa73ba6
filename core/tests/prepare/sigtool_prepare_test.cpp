/*
 * Runs the built tarvok-sigtool binary as a child process. prepare must print the prepared record
 * as JSON with exit code 0, print a refusal text with exit code 1, and exit with code 2 on an
 * unsupported algorithm. Every command must answer --help and -h with its own usage and exit code
 * 0, and the top-level help must list the commands.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "fixture_files.hpp"
#include "run_command.hpp"

namespace tarvok {
namespace {

const std::string kTool = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-sigtool";

TEST(SigtoolPrepare, PrintsThePreparedRecordOrTheError) {
  test::TempDir dir;
  const std::string pe = test::copy_fixture(dir, "pe64.exe");
  auto run = test::run_command({kTool, "prepare", pe, "--alg", "sha512", "--alg", "sha1"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto record = nlohmann::json::parse(run.output);
  EXPECT_EQ(record["kind"], "exe");
  // The format is written as a number, not a name, unlike kind.
  EXPECT_EQ(record["format"], 0);
  EXPECT_EQ(record["size"], test::read_fixture("pe64.exe").size());
  EXPECT_EQ(record["scodeV2"],
            "WSOCK32.115,KERNEL32.ExitProcess,KERNEL32.GetLastError,USER32.MessageBoxA");
  ASSERT_EQ(record["templates"].size(), 2u);
  EXPECT_EQ(record["templates"][0]["alg"], "sha512");
  EXPECT_EQ(record["digests"][1]["alg"], "sha1");
  // A SHA-1 digest is 20 bytes, so its hex form is 40 characters. Request order puts sha1 second.
  EXPECT_EQ(record["digests"][1]["hex"].get<std::string>().size(), 40u);

  const std::string text = test::put_file(dir, "notes.txt", as_bytes("plain text\n"));
  auto refused = test::run_command({kTool, "prepare", text});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, "不支持的文件类型: unknown\n");

  auto bad_alg = test::run_command({kTool, "prepare", pe, "--alg", "md5"});
  // Exit code 2 marks bad arguments, which is kept apart from a refused file (exit code 1).
  EXPECT_EQ(bad_alg.exit_code, 2);
}

TEST(Sigtool, EveryCommandAnswersHelpWithItsUsageAndDoesNothingElse) {
  // Each command is run with both help spellings in the current directory.
  for (const std::string command : {"make-test-pki", "prepare", "embed", "verify", "sign"}) {
    for (const std::string flag : {"--help", "-h"}) {
      SCOPED_TRACE(command + " " + flag);
      auto run = test::run_command({kTool, command, flag});
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_TRUE(run.output.starts_with("usage: tarvok-sigtool " + command + " ")) << run.output;
      // make-test-pki used to take the flag for its output folder.
      EXPECT_FALSE(std::filesystem::exists(flag));
    }
  }
  auto overview = test::run_command({kTool, "--help"});
  EXPECT_EQ(overview.exit_code, 0);
  // The overview must list the commands in alphabetical order on one line.
  EXPECT_NE(overview.output.find("commands: embed make-test-pki prepare sign verify"),
            std::string::npos)
      << overview.output;
}

}  // namespace
}  // namespace tarvok
