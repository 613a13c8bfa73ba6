// Files signed end to end by the pipeline, checked by osslsigncode against the test PKI: the
// signatures chain to the test root and every time-stamp to the test authority's root.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "run_command.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

using test::osslsigncode_verify;
using test::ToolVerdict;

// Each fixture is signed once per time-stamp mode, each time on its own fresh copy, and
// osslsigncode must both verify the result and count two signatures: the ones rig.context selects
// plus the SHA-1 one that ctx.sha1 adds.
TEST(PipelineInterop, SignedFilesVerifyWithOsslsigncode) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::SignRig rig;
  struct Mode {
    const char* name;
    TimestampMode mode;
  };
  const Mode modes[] = {
      {"auto", TimestampMode::automatic()},
      {"server", TimestampMode::server(rig.tsa.url())},
      {"cloud", TimestampMode::cloud("auto")},
      {"none", TimestampMode::disabled()},
  };
  for (const char* file :
       {"pe32.exe", "pe64.exe", "lib64.dll", "plain.cab", "streams.msi", "catalog.cat"}) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(fmt::format("{} {}", file, m.name));
      // Prefixing the copy's name with the mode keeps the runs from sharing a file, so every run
      // starts from the unsigned fixture.
      const std::string path = rig.copy_fixture(file, fmt::format("{}-{}", m.name, file));
      SignContext ctx = rig.context(m.mode);
      ctx.sha1 = true;
      SignResult r = sign_file_task(path, ctx);
      ASSERT_TRUE(r.ok) << r.error.value_or("");
      ToolVerdict v = osslsigncode_verify(path);
      EXPECT_TRUE(v.ok) << v.output;
      // Catalogs keep their one signature per algorithm in the same way as files.
      EXPECT_EQ(v.signatures, 2) << v.output;
    }
  }
}

// Three rounds on the same copy: the first signs the file, each later one appends, and
// osslsigncode must count every round so far.
TEST(PipelineInterop, AppendedRoundsAreAllCounted) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::SignRig rig;
  for (const char* file : {"pe64.exe", "plain.cab", "streams.msi"}) {
    SCOPED_TRACE(file);
    const std::string path = rig.copy_fixture(file);
    const DigestAlgorithm rounds[] = {DigestAlgorithm::Sha256, DigestAlgorithm::Sha1,
                                      DigestAlgorithm::Sha512};
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
      // The second argument is false only for the first round; from the second round on the
      // pipeline appends to what is already there.
      SignContext ctx = rig.context(TimestampMode::server(rig.tsa.url()), i > 0);
      // Exactly one algorithm flag is set per round, so each round should add exactly one
      // signature.
      ctx.sha256 = rounds[i] == DigestAlgorithm::Sha256;
      ctx.sha1 = rounds[i] == DigestAlgorithm::Sha1;
      ctx.sha512 = rounds[i] == DigestAlgorithm::Sha512;
      SignResult r = sign_file_task(path, ctx);
      ASSERT_TRUE(r.ok) << r.error.value_or("");
      ToolVerdict v = osslsigncode_verify(path);
      EXPECT_TRUE(v.ok) << v.output;
      // After round i the file should hold i + 1 signatures, so after the SHA-512 round (i = 2)
      // the count is 3.
      EXPECT_EQ(v.signatures, static_cast<int>(i + 1)) << v.output;
    }
  }
}

}  // namespace
}  // namespace tarvok
