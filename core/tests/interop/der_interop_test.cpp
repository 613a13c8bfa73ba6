// The reference signatures checked by osslsigncode itself, live where it is installed: our signer
// listing, file digests and VerifyReport agree with what it prints now, which is also what was
// recorded beside the fixtures.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "pki/tool_agreement.hpp"
#include "pki/verify_output.hpp"
#include "run_command.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureDir = TARVOK_FIXTURES_DIR;

TEST(DerInterop, ToolVerifyStillAgreesWithTheRecordedOutput) {
  const auto tool = test::find_program("osslsigncode");
  if (!tool) GTEST_SKIP() << "osslsigncode is not installed";
  const std::string root_ca = (kFixtureDir / "pki" / "root.pem").string();
  for (const char* name : {"pe-sha256-ts.exe", "pe-nested.exe", "pe-nested3.exe", "pe-sha512.exe",
                           "cab-sha384.cab", "msi-sha256-ts.msi", "catalog-sha256.cat"}) {
    SCOPED_TRACE(name);
    const fs::path file = kFixtureDir / "signatures" / name;
    std::ifstream recorded_in(fs::path(file).replace_extension(".verify.txt"));
    const auto recorded = test::parse_tool_verify_output(
        std::string((std::istreambuf_iterator<char>(recorded_in)), {}));
    const auto live = test::parse_tool_verify_output(
        test::run_command(
            {*tool, "verify", "-CAfile", root_ca, "-TSA-CAfile", root_ca, "-in", file.string()})
            .output);
    EXPECT_TRUE(live.succeeded);
    ASSERT_FALSE(live.signatures.empty());
    EXPECT_EQ(live.verified, recorded.verified);
    EXPECT_EQ(live.signatures, recorded.signatures);
    std::ifstream p7(fs::path(file).replace_extension(".p7"), std::ios::binary);
    const Bytes signature((std::istreambuf_iterator<char>(p7)), {});
    EXPECT_EQ(test::disagreements_with_tool(file.string(), signature, live),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarvok
