// Our digests, signing templates and import feature codes against independent tools: the values
// recorded in tests/fixtures/files/expected.json, and osslsigncode run live where it is installed.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authenticode/prepare.hpp"
#include "base/encoding.hpp"
#include "cfb_fixture.hpp"
#include "fixture_files.hpp"
#include "formats/cfb.hpp"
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

// --- Installer packages: what we digest is what independent readers read ---

#define REQUIRE_TOOL(name) \
  if (!test::find_program(name)) GTEST_SKIP() << name << " is not installed"

struct Listed {
  char kind = 'f';
  std::uint64_t size = 0;
  std::string path;
  auto operator<=>(const Listed&) const = default;
};

void list_storage(const cfb::Reader& r, std::uint32_t storage, const std::string& prefix,
                  std::vector<Listed>& out) {
  for (std::uint32_t c : r.children(storage)) {
    const auto& e = r.entries()[c];
    const std::string path = fmt::format("{}{}", prefix, e.name_text());
    out.push_back(
        {e.type == cfb::kStorage ? 'd' : 'f', e.type == cfb::kStorage ? 0 : e.size, path});
    if (e.type == cfb::kStorage) list_storage(r, c, fmt::format("{}/", path), out);
  }
}

std::vector<Listed> our_listing(const Bytes& package) {
  ViewSource src(package);
  auto r = cfb::Reader::open(src);
  EXPECT_TRUE(r) << r.error().text();
  std::vector<Listed> out;
  if (r) list_storage(*r, 0, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// gsf's listing, or why it disagrees: a failure or any warning it prints (it passes over what
// it cannot read with a warning, as a reader that hides part of the package would).
Result<std::vector<Listed>> gsf_listing(const std::string& path) {
  test::RunOptions options;
  options.seconds = 60;
  auto run = test::run_command({"gsf", "list", path}, options);
  if (run.exit_code != 0 || run.output.find("WARNING") != std::string::npos ||
      run.output.find("CRITICAL") != std::string::npos) {
    return fail(fmt::format("gsf: {}", run.output));
  }
  std::vector<Listed> out;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() < 3 || w[0].size() != 1 || w.back() == "*root*") continue;
    out.push_back({w[0][0], std::stoull(w[w.size() - 2]), w.back()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks a package we prepare against both tools: gsf reads the same tree without a warning and
// osslsigncode computes the same digest. Returns whether we prepared it.
bool expect_read_as_tools_read(const std::string& tool, const test::TempDir& dir,
                               const std::string& name, const Bytes& package) {
  const std::string path = test::put_file(dir, name, package);
  auto prepared = lock_and_prepare_file(path, std::array{DigestAlgorithm::Sha256});
  if (!prepared) return false;
  auto theirs = gsf_listing(path);
  EXPECT_TRUE(theirs) << name << ": " << theirs.error().text();
  if (theirs) {
    EXPECT_EQ(*theirs, our_listing(package)) << name;
  }
  auto data = extract_data(tool, path, "sha256", fmt::format("{}.der", path));
  EXPECT_TRUE(data) << name << ": " << data.error().text();
  if (data) {
    EXPECT_EQ(prepared->templates[0].second, encoding::base64(*data)) << name;
  }
  return true;
}

Bytes counting_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

// The guard for the refusals below: packages made by the package tools, of several sizes (a
// large one has DIFAT sectors), and the same laid out with 4096-byte sectors, all prepare.
TEST(PrepareInterop, RealPackagesOfSeveralSizesAndSectorSizesPrepareAsToolsReadThem) {
  REQUIRE_TOOL("msibuild");
  REQUIRE_TOOL("gsf");
  const auto tool = test::find_program("osslsigncode");
  if (!tool) GTEST_SKIP() << "osslsigncode is not installed";
  test::TempDir dir;
  std::vector<std::pair<std::string, Bytes>> packages = {
      {"streams.msi", test::read_fixture("streams.msi")},
      {"nested.msi", test::read_fixture("nested.msi")}};
  const std::vector<std::vector<std::size_t>> layouts = {
      {}, {1, 63, 64, 65}, {4095, 4096, 4097, 70'000}, {9'000'000}};
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const std::string name = fmt::format("built{}.msi", i);
    const std::string path = (dir.path() / name).string();
    auto made = test::run_command({"msibuild", path, "-s", "Tarvok", "Tarvok", ";1033",
                                   "{6D1A3F1E-9C4B-4E0B-9C57-3B0E3C2A9D10}"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    std::vector<std::string> add = {"msibuild", path};
    for (std::size_t k = 0; k < layouts[i].size(); ++k) {
      const std::string stream = fmt::format("S{}", k);
      test::put_file(dir, stream, counting_bytes(layouts[i][k], static_cast<std::uint8_t>(k)));
      add.insert(add.end(), {"-a", stream, (dir.path() / stream).string()});
    }
    if (!layouts[i].empty()) {
      made = test::run_command(add);
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    packages.emplace_back(name, test::read_file(path));
  }
  const std::size_t made_here = packages.size();
  for (std::size_t i = 0; i < made_here; ++i) {
    ViewSource src(packages[i].second);
    auto r = cfb::Reader::open(src);
    ASSERT_TRUE(r) << packages[i].first << ": " << r.error().text();
    test::CfbOptions options{.sector_shift = 12};
    options.root_clsid = r->entries()[0].clsid;
    packages.emplace_back(fmt::format("4k-{}", packages[i].first),
                          test::build_cfb(test::package_tree(*r), options));
  }
  for (const auto& [name, package] : packages) {
    EXPECT_TRUE(expect_read_as_tools_read(*tool, dir, name, package)) << name << " was refused";
  }
}

// One byte of a header or directory field changed at a time: every package we still prepare is
// one that gsf reads whole, as we do, and that osslsigncode digests as we do.
TEST(PrepareInterop, MutatedPackagesWeAcceptAreReadAsToolsReadThem) {
  REQUIRE_TOOL("gsf");
  const auto tool = test::find_program("osslsigncode");
  if (!tool) GTEST_SKIP() << "osslsigncode is not installed";
  test::TempDir dir;
  // Entry bytes: name start, name length, type, color, the ends of each link, CLSID, state,
  // start and size.
  std::vector<std::size_t> entry_bytes = {0, 64, 65, 66, 67, 68, 71, 72, 75, 76, 79, 80, 96};
  for (std::size_t b = 116; b < 128; ++b) entry_bytes.push_back(b);
  for (const char* fixture : {"streams.msi", "nested.msi"}) {
    const Bytes base = test::read_fixture(fixture);
    ViewSource src(base);
    auto r = cfb::Reader::open(src);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::size_t> offsets;
    for (std::size_t b = 0; b < 76; ++b) offsets.push_back(b);
    for (std::uint32_t e = 0; e < r->entries().size(); ++e) {
      const std::size_t at = (std::size_t{r->directory_sectors()[e / 4]} + 1) * 512 + 128 * (e % 4);
      for (std::size_t b : entry_bytes) offsets.push_back(at + b);
    }
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;
    for (std::size_t at : offsets) {
      for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0xFF}, std::uint8_t(base[at] + 1)}) {
        if (value != base[at]) changes.emplace_back(at, value);
      }
    }
    // The tools take most of the time; a few run side by side.
    std::atomic<std::size_t> next{0};
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = next++; i < changes.size(); i = next++) {
          const auto [at, value] = changes[i];
          Bytes f = base;
          f[at] = value;
          SCOPED_TRACE(fmt::format("{} byte {} = {:#04x}", fixture, at, value));
          const bool ok = expect_read_as_tools_read(*tool, dir, fmt::format("m{}.msi", w), f);
          (ok ? accepted : refused) += 1;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    // Both outcomes occur, or the sweep checks nothing.
    EXPECT_GT(accepted.load(), 50) << fixture;
    EXPECT_GT(refused.load(), 50) << fixture;
  }
}

}  // namespace
}  // namespace tarvok
