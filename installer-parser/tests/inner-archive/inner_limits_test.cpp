#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounded_child.hpp"
#include "inner/inner_archive.hpp"
#include "inner_fixtures.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/container.hpp"
#include "nsis_builder.hpp"

// Archives whose few bytes declare millions of entries, blocks or bytes of header, or names no
// path can have: each is listed as far as its bounds allow, in bounded time and memory, with a
// warning that names the bound.
namespace tarvok::inner {
namespace {

using test::cat;
using test::lzma_7z;
using test::number;
using test::shared_header_zip;

constexpr std::uint64_t kAddressLimit = 256ull << 20;
constexpr unsigned kSeconds = 20;

// `count` empty folders: an empty-stream vector of all ones and no names.
Bytes folders_7z(std::uint64_t count) {
  return lzma_7z(cat({{0x01, 0x05},
                      number(count),
                      {0x0E},
                      number(count / 8),
                      Bytes(count / 8, 0xFF),
                      {0x00, 0x00}}));
}

// `count` files of one byte each in one solid block, all named "f".
Bytes one_byte_files_7z(std::uint64_t count) {
  Bytes sizes;
  for (std::uint64_t i = 1; i < count; ++i) sizes.push_back(0x01);
  Bytes names = {0x00};
  for (std::uint64_t i = 0; i < count; ++i) names.insert(names.end(), {'f', 0, 0, 0});
  return lzma_7z(cat({{0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x01, 0x00},  // one pack stream
                      {0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C},  // one copy folder
                      number(count),
                      {0x00, 0x08, 0x0D},
                      number(count),
                      {0x09},
                      sizes,
                      {0x00, 0x00, 0x05},
                      number(count),
                      {0x11},
                      number(names.size()),
                      names,
                      {0x00, 0x00}}));
}

struct Case {
  std::string what;
  std::function<Bytes()> make;
  std::uint64_t entries;
  std::uint64_t rows;
  std::uint64_t last_position;  // of the last row
};

TEST(InnerArchiveLimits, MillionsOfDeclaredEntriesAreReadUpToTheLimitInBoundedMemory) {
  const std::vector<Case> cases = {
      {"1 M one-byte files in a 7z", [] { return one_byte_files_7z(1'000'000); }, 1'000'000,
       kMaxInnerEntries, kMaxInnerEntries - 1},
      {"8 M empty folders in a 7z", [] { return folders_7z(8'388'608); }, 8'388'608, 0, 0},
      {"1 M zip entries sharing one local header", [] { return shared_header_zip(1'000'000); },
       1'000'000, kMaxInnerEntries, kMaxInnerEntries - 1},
  };
  const std::string display = "$PLUGINSDIR\\app.7z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto carrier = test::solid_archive_with(c.make());
    SCOPED_TRACE(carrier->data.size());
    const test::ChildOutcome outcome = test::run_bounded(
        [&] {
          const test::Listed got = test::list_carried(*carrier, 4, display);
          const std::vector<std::string>& warnings = got.warnings;
          const std::vector<listing::InstallerFile>& rows = got.rows;
          const std::vector<std::string> expected = {fmt::format(
              "内层归档 {} 含 {} 个条目，超过单个归档 {} 个的上限，只列出前 {} 个条目中的文件。",
              display, c.entries, kMaxInnerEntries, kMaxInnerEntries)};
          if (warnings != expected) return 1;
          if (rows.size() != c.rows) return 2;
          if (!rows.empty() && rows.back().id != fmt::format("nested:4:{}", c.last_position)) {
            return 3;
          }
          return 0;
        },
        kAddressLimit, kSeconds);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

TEST(InnerArchiveLimits, AnArchiveAtTheLimitIsListedWhole) {
  const auto folders = list_archive_members(folders_7z(16), {.entries = 16});
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(folders->entries, 16u);
  EXPECT_EQ(folders->read, 16u);
  const auto files = list_archive_members(one_byte_files_7z(17), {.entries = 16});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->entries, 17u);
  EXPECT_EQ(files->read, 16u);
  ASSERT_EQ(files->members.size(), 16u);
  EXPECT_EQ(files->members.back().size, 1u);
  const auto zip = list_archive_members(shared_header_zip(16), {.entries = 16});
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->read, 16u);
  EXPECT_EQ(zip->members.size(), 16u);
}

}  // namespace
}  // namespace tarvok::inner

namespace tarvok::inner {
namespace {

// One empty file named "a".
const Bytes kOneFileHeader = {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x0F, 0x01, 0x80,
                              0x11, 0x05, 0x00, 'a',  0x00, 0x00, 0x00, 0x00, 0x00};

TEST(InnerArchiveLimits, EncodedHeadersAreTakenFromTheDecodeBudgetAndTheMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const Bytes one_level = test::nested_headers_7z(1, kMiB);
  const Bytes two_levels = test::nested_headers_7z(2, kMiB);
  struct Case {
    std::string what;
    const Bytes& archive;
    std::uint64_t decode;
    std::uint64_t memory;
    std::string fault;  // empty: listed
    std::uint64_t decode_after;
  };
  const std::vector<Case> cases = {
      {"budget exactly the header", one_level, kMiB, kInnerMemory, "", 0},
      {"budget a byte short", one_level, kMiB - 1, kInnerMemory,
       "编码头部 1048576 字节，超过解压预算剩余的 1048575 字节", kMiB - 1},
      {"memory a byte short", one_level, kMiB, kMiB - 1, "超过列表内存剩余的", kMiB},
      // The LZMA dictionary, as large as the header, is held beside it while it decodes.
      {"memory for the header, not its dictionary", one_level, kMiB, kMiB + kMiB / 2,
       "LZMA 解码器需要", 0},
      {"two levels within the budget", two_levels, 2 * kMiB + 5, kInnerMemory, "", 5},
      {"the second level past the budget", two_levels, 2 * kMiB - 1, kInnerMemory,
       "超过解压预算剩余的 1048575 字节", kMiB - 1},
      // The first level is held while the second is decoded.
      {"two levels past the memory", two_levels, 4 * kMiB, 2 * kMiB - 1, "超过列表内存剩余的",
       3 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t left = c.decode;
    const auto got = list_archive_members(c.archive, {.memory = c.memory, .decode_left = &left});
    EXPECT_EQ(left, c.decode_after);
    if (c.fault.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->members.size(), 1u);
      EXPECT_EQ(got->members[0].name, "a");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.fault), std::string::npos) << got.error().text();
      EXPECT_TRUE(test::worded_in_chinese(got.error().text())) << got.error().text();
    }
  }
}

// Each bound ends the reading where it is met and is named by the listing's warning.
TEST(InnerArchiveLimits, DeclaredBlocksAndMemoryAreBoundedBeforeAllocation) {
  struct Case {
    std::string what;
    Bytes archive;
    InnerLimits limits;
    InnerBound bound;
    std::uint64_t read;  // 0: fewer than declared, whatever fits
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"blocks past their cap",
       test::blocks_7z(120'000),
       {.entries = 200'000},
       InnerBound::Blocks,
       kMaxInnerBlocks,
       "内层归档 a 含 120000 个数据块，超过单个归档 100000 个的上限，只列出前 100000 "
       "个条目中的文件。"},
      {"pack streams past their cap",
       test::blocks_7z(90'000, 5),
       {.entries = 200'000},
       InnerBound::PackStreams,
       kMaxInnerPackStreams / 5,
       "内层归档 a 含 450000 个压缩流，超过单个归档 400000 个的上限，只列出前 80000 "
       "个条目中的文件。"},
      // Room for the header's LZMA decoder (about 70 KiB), not for the entries.
      {"7z entries past the memory",
       one_byte_files_7z(1000),
       {.memory = 128 << 10},
       InnerBound::Memory,
       0,
       "内层归档 a 的目录超过列表的内存上限（0 MiB），只列出前"},
      {"zip entries past the memory",
       shared_header_zip(1000),
       {.memory = 16 << 10},
       InnerBound::Memory,
       0,
       "内层归档 a 的目录超过列表的内存上限（0 MiB），只列出前"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = list_archive_members(c.archive, c.limits);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bound, c.bound);
    if (c.read != 0) {
      EXPECT_EQ(got->read, c.read);
    } else {
      EXPECT_GT(got->read, 0u);
      EXPECT_LT(got->read, got->entries);
    }
    EXPECT_LE(got->held, c.limits.memory);
    const auto warnings = member_warnings(*got, "a");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
  }
}

// A name is measured in UTF-16 units, as Windows measures a path.
TEST(InnerArchiveLimits, PathsLongerThanWindowsAllowsAreSkippedWithAWarning) {
  std::string emoji_path;
  for (int i = 0; i < 16'383; ++i) emoji_path += "\xF0\x9F\x98\x80";  // two units each
  const auto zip = [](std::string name, std::uint16_t flags) {
    return test::make_zip({{std::move(name), "x", flags}, {"short.txt", "y"}});
  };
  struct Case {
    std::string what;
    Bytes archive;
    std::uint64_t members;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"7z at the limit", test::long_names_7z(2, kMaxPathUnits), 2, 0},
      {"7z one unit over", test::long_names_7z(2, kMaxPathUnits + 1), 0, 2},
      {"zip at the limit", zip(std::string(kMaxPathUnits, 'n'), 0), 2, 0},
      {"zip one character over", zip(std::string(kMaxPathUnits + 1, 'n'), 0), 1, 1},
      {"zip of 20,000 two-byte characters",
       zip(
           [] {
             std::string s;
             for (int i = 0; i < 20'000; ++i) s += "\xC3\xA9";
             return s;
           }(),
           0x800),
       2, 0},
      {"zip surrogate pairs at the limit", zip(emoji_path + "a", 0x800), 2, 0},
      {"zip surrogate pairs one unit over", zip(emoji_path + "ab", 0x800), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = list_archive_members(c.archive);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->members.size(), c.members);
    EXPECT_EQ(got->long_paths, c.skipped);
    const auto warnings = member_warnings(*got, "a");
    if (c.skipped == 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], fmt::format("内层归档 a 中有 {} 个条目的路径超过 32767 个字符，不是 "
                                         "Windows 路径，未列出。",
                                         c.skipped));
    }
  }
}

listing::InstallerListing list_installer(const Bytes& file, std::uint64_t budget) {
  auto archive = nsis::open_nsis(file, budget);
  if (!archive) return {};
  return lister::list_nsis_installer(*archive, budget, "in.exe", file.size());
}

std::uint64_t warnings_with(const listing::InstallerListing& listing, std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(listing.warnings.begin(), listing.warnings.end(),
                    [&](const std::string& w) { return w.find(text) != std::string::npos; }));
}

// Whole installers of the shapes an attacker would send, listed in a child whose address space
// and time are limited: what fits is listed and each bound is named.
TEST(InnerArchiveLimits, InstallersOfAttackShapesAreListedWithinTheCeiling) {
  struct Case {
    std::string what;
    std::function<Bytes()> make;
    std::uint64_t rows;
    std::string warning;
    std::uint64_t warnings;
  };
  const std::string long_name(40'000, 'n');
  const std::vector<Case> cases = {
      {"2 M blocks in a 7z",
       [] { return test::installer_with_archives({test::blocks_7z(2'000'000)}, 1); },
       kMaxInnerEntries, "含 2000000 个条目，超过单个归档 100000 个的上限", 1},
      // The solid stream that carries the archives is paid from the same budget first, so the
      // eighth header no longer fits.
      {"thirty 8 MiB encoded headers under a 64 MiB budget",
       [] {
         return test::installer_with_archives(
             std::vector<Bytes>(30, test::nested_headers_7z(1, 8 << 20)), 1);
       },
       7, "超过解压预算剩余的", 23},
      // The records share one capture, which warns once for all of them.
      {"a hundred records of a 7z of 40,000-character names",
       [] { return test::installer_with_archives({test::long_names_7z(100, 40'000)}, 100); }, 0,
       "及其他 99 条记录 中有 100 个条目的路径超过 32767 个字符", 1},
      {"a hundred records of a zip of 40,000-character names",
       [&] {
         return test::installer_with_archives(
             {test::shared_header_zip(200, {long_name, "short.txt"})}, 100);
       },
       10'000, "及其他 99 条记录 中有 100 个条目的路径超过 32767 个字符", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = c.make();
    const test::ChildOutcome outcome = test::run_bounded(
        [&] {
          const listing::InstallerListing got = list_installer(file, 64 << 20);
          if (got.files.size() != c.rows) return 1;
          if (warnings_with(got, c.warning) != c.warnings) return 2;
          return 0;
        },
        kAddressLimit, kSeconds);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

// An archive that a bound of the listing's own stopped is not called damaged or encrypted: its
// warning says it was not listed and names the bound, for 7z headers past the budget and past the
// memory alike.
TEST(InnerArchiveLimits, ArchivesStoppedByABoundAreNotCalledDamaged) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const listing::InstallerListing listed = list_installer(
      test::installer_with_archives({test::nested_headers_7z(1, 8 * kMiB)}, 1), 4 * kMiB);
  ASSERT_EQ(listed.warnings.size(), 1u);
  const std::string& warning = listed.warnings[0];
  EXPECT_NE(warning.find("未列出：7z 归档读到列表的解压预算为止"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("可能已加密"), std::string::npos) << warning;
  // Straight from the reader, with the bound kept on the error for the listing to tell apart.
  std::uint64_t left = kMiB - 1;
  const auto got = list_archive_members(test::nested_headers_7z(1, kMiB),
                                        {.memory = kInnerMemory, .decode_left = &left});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("7z 归档读到列表的解压预算为止："))
      << got.error().text();
  EXPECT_TRUE(got.error().fact<listing::ListingBound>());
  std::uint64_t plenty = 1ULL << 30;
  const auto memory = list_archive_members(test::nested_headers_7z(1, kMiB),
                                           {.memory = kMiB - 1, .decode_left = &plenty});
  ASSERT_FALSE(memory);
  EXPECT_TRUE(memory.error().text().starts_with("7z 归档读到列表的内存上限为止："))
      << memory.error().text();
}

}  // namespace
}  // namespace tarvok::inner
