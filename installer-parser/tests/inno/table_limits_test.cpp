// Header tables whose counts declare more than a listing holds: read to the end, kept within the
// tables' share of a listing's memory, and listed with the warning that names the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bounded_child.hpp"
#include "inno/entry_tables.hpp"
#include "lister/inno_listing.hpp"
#include "listing/account.hpp"
#include "synth_support.hpp"

namespace tarvok::test {
namespace {

constexpr std::uint64_t kTableAddressLimit = 256ull << 20;
// Room for the test itself and 16 MiB, not for the 64 MiB dictionary of one stream.
constexpr std::uint64_t kDictionaryAddressLimit = 72ull << 20;
constexpr unsigned kTableSeconds = 20;

synth::SynthSetup plain_setup() {
  synth::SynthSetup s;
  s.version = version(6, 0, 0, 0, true);
  s.languages.push_back({});
  return s;
}

bool warns_of_memory(const listing::InstallerListing& got) {
  const listing::ListingAccount account(0);
  return std::count(got.warnings.begin(), got.warnings.end(), listing::memory_warning(account)) ==
         1;
}

// 700,000 small records in five tables fill the 64 MiB stream: far more objects than a listing
// holds. The file listed after them still has its data entry.
TEST(InnoTableLimits, TablesOfSmallRecordsStayWithinTheListingsMemory) {
  synth::SynthSetup s = plain_setup();
  synth::SynthFile file;
  file.destination = "{app}\\app.exe";
  s.files = {file};
  s.data = {synth::SynthData{}};
  s.registry = s.ini = s.icons = s.deletes = s.runs = 140'000;
  const Bytes installer =
      synth::installer(s, synth::Container::Resource, synth::StreamCompression::Stored);
  const ChildOutcome outcome = run_bounded(
      [&] {
        auto info = read(installer);
        if (!info) return 1;
        if (!info->tables.short_of_memory || info->tables.held > inno::kInnoTablesMemory) return 2;
        const listing::InstallerListing got = lister::inno_listing(*info, "setup.exe", 1);
        if (got.files.size() != 1 || !got.files[0].extractable) return 3;
        return warns_of_memory(got) ? 0 : 4;
      },
      kTableAddressLimit, kTableSeconds);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// Files past the rows a listing shows are read and dropped, without a memory warning; the row
// bound names them.
TEST(InnoTableLimits, FilesPastTheRowBoundAreReadAndDropped) {
  synth::SynthSetup s = plain_setup();
  synth::SynthFile file;
  file.destination = "{app}\\a.dll";
  file.location = 0xFFFFFFFF;
  s.files.assign(listing::kMaxListingRows + 50, file);
  s.registry = 3;
  const auto info =
      read(synth::installer(s, synth::Container::Resource, synth::StreamCompression::Stored));
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ(info->tables.files.size(), listing::kMaxListingRows + 1);
  EXPECT_EQ(info->tables.registry_entries.size(), 3u);
  EXPECT_FALSE(info->tables.short_of_memory);
  const listing::InstallerListing got = lister::inno_listing(*info, "setup.exe", 1);
  EXPECT_EQ(got.files.size(), listing::kMaxListingRows);
  EXPECT_EQ(
      std::count(got.warnings.begin(), got.warnings.end(),
                 listing::row_cap_warning(listing::RowBound::Count, listing::kMaxListingRows)),
      1);
  EXPECT_FALSE(warns_of_memory(got));
}

// Both header streams declare the largest dictionary, almost 4 GiB. Their decoders are held in the
// listing's memory beside the tables, so a reading within a small account stays within an address
// space that the streams' cap alone would pass, and gives all of it back.
TEST(InnoTableLimits, HeaderDictionariesStayWithinTheAccount) {
  synth::SynthSetup s = full_setup(version(6, 0, 0, 0, true));
  s.dictionary.declared = 0xFFFFFFF0u;
  const Bytes installer = synth::installer(s);
  const ChildOutcome outcome = run_bounded(
      [&] {
        listing::ListingAccount account(0, 16u << 20);
        const ViewSource source(installer);
        ReadWindow window(source);
        const auto info = inno::read_inno_installer(window, account);
        if (!info) return 1;
        if (account.memory_used() != 0) return 2;
        return info->tables.files.size() == 2 && info->tables.data_entries.size() == 1 ? 0 : 3;
      },
      kDictionaryAddressLimit, kTableSeconds);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// The tables take what the header streams' decoders leave of a small account: past it, records
// are read and dropped, and the file and its data entry are still kept.
TEST(InnoTableLimits, TablesTakeWhatTheAccountHasLeft) {
  synth::SynthSetup s = full_setup(version(6, 0, 0, 0, true));
  s.registry = 200'000;
  const Bytes installer = synth::installer(s);
  listing::ListingAccount account(0, 4u << 20);
  const ViewSource source(installer);
  ReadWindow window(source);
  const auto info = inno::read_inno_installer(window, account);
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_TRUE(info->tables.short_of_memory);
  EXPECT_LE(info->tables.held, account.memory_limit());
  EXPECT_GT(info->tables.registry_entries.size(), 0u);
  EXPECT_EQ(info->tables.files.size(), 2u);
  EXPECT_EQ(info->tables.data_entries.size(), 1u);
  EXPECT_EQ(account.memory_used(), 0u);
}

}  // namespace
}  // namespace tarvok::test
