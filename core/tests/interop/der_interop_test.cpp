// The reference signatures checked by osslsigncode itself, live where it is installed: our signer
// listing, file digests and VerifyReport agree with what it prints now, which is also what was
// recorded beside the fixtures.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "pki/tool_agreement.hpp"
#include "pki/verify_output.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = TARVOK_FIXTURES_DIR;

std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs the tool with an argument vector (no shell) and returns what it printed on stdout and
// stderr together.
std::string run_capture(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/tarvok-der-interop-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  std::ifstream in(tmpl);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  ::unlink(tmpl);
  return out;
}

TEST(DerInterop, ToolVerifyStillAgreesWithTheRecordedOutput) {
  const std::string tool = find_tool("osslsigncode");
  if (tool.empty()) GTEST_SKIP() << "osslsigncode is not installed";
  const std::string root_ca = (kFixtures / "pki" / "root.pem").string();
  for (const char* name : {"pe-sha256-ts.exe", "pe-nested.exe", "pe-nested3.exe", "pe-sha512.exe",
                           "cab-sha384.cab", "msi-sha256-ts.msi", "catalog-sha256.cat"}) {
    SCOPED_TRACE(name);
    const fs::path file = kFixtures / "signatures" / name;
    std::ifstream recorded_in(fs::path(file).replace_extension(".verify.txt"));
    const auto recorded = testpki::parse_tool_verify_output(
        std::string((std::istreambuf_iterator<char>(recorded_in)), {}));
    const auto live = testpki::parse_tool_verify_output(run_capture(
        {tool, "verify", "-CAfile", root_ca, "-TSA-CAfile", root_ca, "-in", file.string()}));
    EXPECT_TRUE(live.succeeded);
    ASSERT_FALSE(live.signatures.empty());
    EXPECT_EQ(live.verified, recorded.verified);
    EXPECT_EQ(live.signatures, recorded.signatures);
    std::ifstream p7(fs::path(file).replace_extension(".p7"), std::ios::binary);
    const Bytes signature((std::istreambuf_iterator<char>(p7)), {});
    EXPECT_EQ(testpki::disagreements_with_tool(file.string(), signature, live),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarvok
