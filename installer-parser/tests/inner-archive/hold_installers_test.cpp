// Installers made with a 64 MiB LZMA dictionary whose inner archives need much of what the
// listing's memory leaves beside it (tests/fixtures/inner/make-hold.sh): one of 41 MiB is listed
// whole, one past the hold is named as what the memory could not hold.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bounded_child.hpp"
#include "inner_fixtures.hpp"
#include "lister/lister.hpp"
#include "listing/account.hpp"

namespace tarvok::lister {
namespace {

// Path and size (or, with `field` "Packed Size", packed size) of each file of a `7z l -slt`
// listing kept beside the fixtures.
std::vector<std::pair<std::string, std::string>> tool_listing(const std::string& name,
                                                              const std::string& field = "Size") {
  std::istringstream in(test::read_text(name));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  const std::string value = field + " = ";
  while (std::getline(in, line)) {
    if (line.starts_with("Path = ")) out.emplace_back(line.substr(7), "");
    if (line.starts_with(value) && !out.empty()) out.back().second = line.substr(value.size());
  }
  return out;
}

listing::InstallerListing listed(const std::string& name) {
  auto got = list_installer_files(test::inner_fixture_path(name), ListerEnvironment{});
  EXPECT_TRUE(got) << got.error().text();
  return got ? std::move(*got) : listing::InstallerListing{};
}

std::vector<std::pair<std::string, std::string>> rows_of(const listing::InstallerListing& got) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : got.files) rows.emplace_back(row.path, std::to_string(row.size));
  return rows;
}

// The members of app.7z as the tool lists them, then the outer files of 4 MiB.
void expect_app_and_files(const listing::InstallerListing& got) {
  const auto members = tool_listing("hold-app.7z.txt");
  ASSERT_EQ(members.size(), 5u);
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string name : {"f1.bin", "f2.bin", "f3.bin"})
    want.emplace_back(name, std::to_string(4u << 20));
  want.insert(want.end(), members.begin(), members.end());
  EXPECT_EQ(rows_of(got), want);
}

TEST(HoldInstallers, ArchiveBesideA64MiBDictionaryIsListedWhole) {
  const auto got = listed("hold-dict64.exe");
  expect_app_and_files(got);
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
}

// The zip of 70 MiB needs the whole hold, which the dictionary leaves no room for: the warning
// names it and the listing's memory, and blames nothing in the installer.
TEST(HoldInstallers, ArchivePastWhatTheDictionaryLeavesIsNamed) {
  const auto got = listed("hold-dict64-bigzip.exe");
  expect_app_and_files(got);
  ASSERT_EQ(got.warnings.size(), 1u);
  const std::string& warning = got.warnings[0];
  EXPECT_TRUE(warning.starts_with("内层归档 $PLUGINSDIR\\big.zip 未列出：")) << warning;
  for (const std::string_view words : {"128 MiB", "解压字典", "还需要 64 MiB"}) {
    EXPECT_NE(warning.find(words), std::string::npos) << words << " in " << warning;
  }
  EXPECT_EQ(warning.find("安装包声明"), std::string::npos) << warning;
}

// Non-solid, the archive's block is decoded on its own: its dictionary needs no more than the
// block, which is held beside it whole.
// Its compressed files show the size they are stored with, as the tool's packed size.
TEST(HoldInstallers, NonSolidArchiveBesideA64MiBDictionaryIsListedWhole) {
  const auto got = listed("hold-nonsolid-dict64.exe");
  auto want = tool_listing("hold-nonsolid-dict64.exe.7z.txt", "Packed Size");
  ASSERT_EQ(want.size(), 5u);
  want.erase(want.begin(), want.begin() + 2);  // the installer itself, then the archive
  const auto members = tool_listing("hold-app.7z.txt");
  want.insert(want.end(), members.begin(), members.end());
  EXPECT_EQ(rows_of(got), want);
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
}

// The last file refers back 70 MiB (tests/fixtures/inner/make.sh far), so the installer lists
// whole only with the dictionary it declares. An inner archive beside it never cuts that: a small
// one is listed too, and one that does not fit beside the dictionary is the one given up, with
// its own warning, while the installer's files are all listed.
TEST(HoldInstallers, InnerArchiveNeverCutsTheDictionary) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"first.bin", "262144"}, {"gap.bin", "73400320"}, {"again.bin", "262144"}};
  {
    const auto got = listed("far-dict96-7z.exe");
    auto want = files;
    want.emplace_back("one.txt", "2100");
    EXPECT_EQ(rows_of(got), want);
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  }
  {
    const auto got = listed("far-dict128-bigzip.exe");
    EXPECT_EQ(rows_of(got), files);
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_TRUE(got.warnings[0].starts_with("内层归档 $PLUGINSDIR\\big.zip 未列出："))
        << got.warnings[0];
    EXPECT_NE(got.warnings[0].find("解压字典"), std::string::npos) << got.warnings[0];
  }
}

// What the listing's account allows is what the process takes, with the runtime's own beside it.
TEST(HoldInstallers, ListedWithinTheAccountsMemory) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"hold-dict64.exe", 8},   {"hold-dict64-bigzip.exe", 8}, {"hold-nonsolid-dict64.exe", 8},
      {"far-dict96-7z.exe", 4}, {"far-dict128-bigzip.exe", 3},
  };
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    const test::ChildOutcome outcome = test::run_bounded(
        [&] {
          const auto got = list_installer_files(test::inner_fixture_path(name), {});
          return got && got->files.size() == rows ? 0 : 1;
        },
        (listing::kListingMemoryLimit) + (48u << 20), 60);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

}  // namespace
}  // namespace tarvok::lister
