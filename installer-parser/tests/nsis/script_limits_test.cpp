#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive_builder.hpp"
#include "bounded_child.hpp"
#include "lister/nsis_listing.hpp"
#include "listing/listing.hpp"
#include "nsis/container.hpp"

// Scripts whose few compressed bytes declare millions of records, or names and folders that no
// path can hold: each is listed as far as the listing's bounds allow, in a child whose address
// space and time are limited, with the warning that names the bound.
namespace tarvok::nsis {
namespace {

using test::RecordShape;

constexpr std::uint64_t kAddressLimit = 256ull << 20;
constexpr unsigned kSeconds = 20;
// The output: the bounded text of rows and warnings, each row's other members, and the listing's
// head and closing lines.
constexpr std::uint64_t kRowMembers = 256;
constexpr std::uint64_t kHeadAndClosing = 16u << 10;

listing::InstallerListing list(const Bytes& file) {
  constexpr std::uint64_t kBudget = 64ull << 20;
  auto archive = open_nsis(file, kBudget);
  if (!archive) return {};
  return lister::list_nsis_installer(*archive, kBudget, "in.exe", file.size());
}

bool warns(const listing::InstallerListing& got, const std::string& warning) {
  return std::find(got.warnings.begin(), got.warnings.end(), warning) != got.warnings.end();
}

std::vector<std::string> inner_warnings(const listing::InstallerListing& got) {
  std::vector<std::string> out;
  for (const std::string& warning : got.warnings) {
    if (warning.starts_with("内层归档")) out.push_back(warning);
  }
  return out;
}

bool warns_text_bound(const listing::InstallerListing& got) {
  return warns(got, listing::row_cap_warning(listing::RowBound::Text, got.files.size()));
}

std::uint64_t row_text(const listing::InstallerListing& got) {
  std::uint64_t text = 0;
  for (const listing::InstallerFile& row : got.files) {
    text += row.id.size() + row.path.size() + (row.note ? row.note->size() : 0);
  }
  return text;
}

TEST(ScriptLimits, RecordsOfAttackShapesAreListedWithinTheCeiling) {
  const listing::ListingAccount unused(0);
  const std::string memory = listing::memory_warning(unused);
  struct Case {
    std::string what;
    std::function<Bytes()> make;
    // What the listing must show, given the output it wrote.
    std::function<bool(const listing::InstallerListing&)> listed;
  };
  std::vector<Case> cases = {
      // The walk stops at the row bound; the rows' repeat remarks then reach the text bound.
      {"2 M records of one name", [] { return test::records_installer(2'000'000, 8); },
       [&](const listing::InstallerListing& got) {
         return got.files.size() > 50'000 && got.files.size() < listing::kMaxListingRows &&
                row_text(got) <= listing::kMaxRowText && warns_text_bound(got) &&
                !warns(got, memory);
       }},
      // Each row would hold its own copy of the name: the row text is what ends the listing.
      {"100,000 records of one 5,000-character name",
       [] { return test::records_installer(100'000, 5'000); },
       [&](const listing::InstallerListing& got) {
         return got.files.size() > 1'000 && got.files.size() < 100'000 &&
                row_text(got) <= listing::kMaxRowText && warns_text_bound(got);
       }},
      // No two records share a text: the walk's share of the account ends it.
      {"100,000 records, each in an 8,000-character folder of its own",
       [] { return test::records_installer(100'000, 1'000, RecordShape::NewFolders); },
       [&](const listing::InstallerListing& got) {
         return got.files.size() > 500 && warns(got, memory);
       }},
      // Every record reads a different long name, all longer than a path can be: the text the
      // walk reads is what ends it.
      {"20,000 records naming suffixes of one 100,000-character string",
       [] { return test::records_installer(20'000, 100'000, RecordShape::NameSuffixes); },
       [&](const listing::InstallerListing& got) {
         return got.files.empty() &&
                std::any_of(got.warnings.begin(), got.warnings.end(),
                            [](const std::string& w) {
                              return w.find(fmt::format("超过 {} MiB 的上限",
                                                        kMaxScriptText >> 20)) != std::string::npos;
                            }) &&
                std::any_of(got.warnings.begin(), got.warnings.end(), [](const std::string& w) {
                  return w.find("的路径超过 32767 个字符") != std::string::npos;
                });
       }},
      // A capture of its own for every record: the warnings stop at their bound, and one line
      // counts the rest.
      // 5,000 are 25 times the warning bound, and keep the sanitizers' run well inside its CPU
      // limit.
      {"5,000 records, each with a block of its own, naming one 30,000-character plug-in zip",
       [] { return test::records_installer(5'000, 30'000, RecordShape::PluginArchiveBlocks); },
       [&](const listing::InstallerListing& got) {
         const auto shown = inner_warnings(got).size();
         return got.files.empty() && shown > 0 && shown < 1'000 &&
                warns(got, listing::warnings_left_out_warning(5'000 - shown));
       }},
  };
  // Records of one name share one capture, which warns once for all of them.
  for (const std::size_t length : {1'000, 30'000}) {
    cases.push_back(
        {fmt::format("100,000 records naming one {}-character plug-in zip whose block is no zip",
                     length),
         [length] { return test::records_installer(100'000, length, RecordShape::PluginArchive); },
         [](const listing::InstallerListing& got) {
           const auto inner = inner_warnings(got);
           return got.files.empty() && inner.size() == 1 &&
                  inner[0].find("及其他 99999 条记录") != std::string::npos;
         }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = c.make();
    const test::ChildOutcome outcome = test::run_bounded(
        [&] {
          const listing::InstallerListing got = list(file);
          if (!c.listed(got)) return 1;
          const std::uint64_t bound =
              listing::kMaxRowText + got.files.size() * kRowMembers + kHeadAndClosing;
          return listing::to_json_text(got).size() <= bound ? 0 : 2;
        },
        kAddressLimit, kSeconds);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

// Records that share a name under one folder share its text: the walk of an ordinary script
// keeps every record, each with the text it had before.
TEST(ScriptLimits, RecordsOfOneNameShareTheirText) {
  const Bytes file = test::records_installer(1'000, 20);
  auto archive = open_nsis(file, 64u << 20);
  ASSERT_TRUE(archive) << archive.error().text();
  listing::ListingAccount account(64u << 20);
  const NsisScript script = read_nsis_script(*archive, &account);
  ASSERT_EQ(script.records.size(), 1'000u);
  const NsisExtraction& first = *script.records.front().extraction;
  EXPECT_EQ(first.display_path(), std::string(20, 'n') + ".exe");
  for (const NsisFileRecord& record : script.records) {
    ASSERT_TRUE(record.extraction);
    EXPECT_EQ(record.extraction->paths.get(), first.paths.get());
  }
  EXPECT_EQ(script.stopped, NsisWalkStop::None);
  EXPECT_GT(account.memory_used(), 0u);
}

}  // namespace
}  // namespace tarvok::nsis
