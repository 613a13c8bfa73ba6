// Our digests, signing templates and import feature codes against independent tools: the values
// recorded in tests/fixtures/files/expected.json, and osslsigncode run live where it is installed.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authenticode/prepare.hpp"
#include "base/encoding.hpp"
#include "fixture_files.hpp"
#include "run_command.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

const std::string kDir = std::string(TARVOK_FIXTURES_DIR) + "/files/";

nlohmann::json expected() {
  std::ifstream in(kDir + "expected.json");
  return nlohmann::json::parse(in);
}

// A private copy, so that the exclusive open and the read-only handling never touch the fixture.
struct FixtureCopy {
  explicit FixtureCopy(const std::string& name) : path(test::copy_fixture(dir, name)) {}
  test::TempDir dir;
  std::string path;
};

Result<PreparedFile> prepare_all(const std::string& path) {
  return lock_and_prepare_file(path, kAllDigestAlgorithms);
}

TEST(PrepareInterop, TemplatesEqualTheRecordedOracleOnEveryFixtureAndAlgorithm) {
  const auto all = expected();
  ASSERT_GE(all.size(), 9u);
  for (const auto& [name, entry] : all.items()) {
    FixtureCopy copy(name);
    auto prepared = prepare_all(copy.path);
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().text();
    ASSERT_EQ(prepared->templates.size(), 4u) << name;
    for (const auto& [id, text] : prepared->templates) {
      EXPECT_EQ(text, entry["templates"][std::string(algorithm_name(id))].get<std::string>())
          << name << " " << algorithm_name(id);
    }
    if (entry.contains("imphash")) {
      EXPECT_EQ(prepared->scode, entry["imphash"].get<std::string>()) << name;
      EXPECT_EQ(prepared->scode_v3, entry["icon_code"].get<std::string>()) << name;
    }
  }
}

// The first DER element of what osslsigncode extract-data writes (a cabinet's data carries more).
Bytes first_element(const Bytes& data) {
  if (data.size() < 2 || data[0] != 0x30) return data;
  std::size_t len = data[1], header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | data[2 + i];
    header = 2 + n;
  }
  return Bytes(data.begin(),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), header + len)));
}

Result<Bytes> extract_data(const std::string& tool, const std::string& in, const std::string& alg,
                           const std::string& out) {
  auto run = test::run_command({tool, "extract-data", "-h", alg, "-in", in, "-out", out});
  if (run.exit_code != 0) return fail("osslsigncode failed on " + in + ": " + run.output);
  Bytes data = test::read_file(out);
  fs::remove(out);
  return first_element(data);
}

TEST(PrepareInterop, TemplatesEqualOsslsigncodeLive) {
  const auto found = test::find_program("osslsigncode");
  if (!found) GTEST_SKIP() << "osslsigncode is not installed";
  const std::string tool = *found;
  const auto all = expected();
  for (const auto& [name, entry] : all.items()) {
    FixtureCopy copy(name);
    std::map<std::string, Bytes> theirs;
    for (DigestAlgorithm id : kAllDigestAlgorithms) {
      auto data = extract_data(tool, copy.path, std::string(algorithm_name(id)),
                               (copy.dir.path() / "out.der").string());
      ASSERT_TRUE(data) << data.error().text();
      theirs[std::string(algorithm_name(id))] = *data;
    }
    auto prepared = prepare_all(copy.path);
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().text();
    for (const auto& [id, text] : prepared->templates) {
      EXPECT_EQ(text, encoding::base64(theirs[std::string(algorithm_name(id))]))
          << name << " " << algorithm_name(id);
    }
  }
}

}  // namespace
}  // namespace tarvok
