// How the records of an Inno Setup installer become rows, remarks and warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lister/inno_listing.hpp"
#include "listing/listing.hpp"

namespace tarvok::lister {
namespace {

using inno::EncryptionUse;
using inno::InnoCompression;
using inno::InnoDataEntry;
using inno::InnoFileEntry;
using listing::InstallerFileKind;
using listing::InstallerListing;
using listing::SizeKind;

// A file location that points to no data entry.
constexpr std::uint32_t kNoData = InnoFileEntry::kNoData;
// The remark a row gets when its data entry also backs another row with a different target.
constexpr std::string_view kSharedData =
    "与其他条目共享同一份内嵌数据（同一源文件安装为多个目标名）。";
constexpr std::string_view kSamePath = "目标路径与其他记录重复。";
constexpr std::string_view kUninstallerNote =
    "Inno Setup 在安装时生成卸载程序，安装包内没有这份数据。";

// A file record with only the fields these tests set. The type defaults to 0, an ordinary file.
InnoFileEntry file(std::string destination, std::uint32_t location, std::uint8_t type = 0) {
  InnoFileEntry f;
  f.destination = std::move(destination);
  f.location = location;
  f.file_type = type;
  return f;
}

// A data entry in a chunk of its own unless told otherwise.
InnoDataEntry data(std::uint64_t size, std::uint64_t chunk_offset,
                   InnoCompression compression = InnoCompression::LZMA2) {
  // Only size, chunk offset and compression are set. The slices stay at their defaults, so entries
  // with different offsets sit in different chunks.
  InnoDataEntry d;
  d.file_size = size;
  d.chunk_offset = chunk_offset;
  d.chunk_compression = compression;
  return d;
}

InstallerListing list(std::vector<InnoFileEntry> files, std::vector<InnoDataEntry> data_entries,
                      EncryptionUse use = EncryptionUse::Unset) {
  // Every listing here uses version 6.1.0, app name "App", LZMA2, source "setup.exe" and a source
  // size of 4096, and the assertions rely on these values.
  inno::InnoSetupInfo info;
  info.version = inno::InnoVersion::make(6, 1, 0, 0);
  info.header.app_name = "App";
  info.header.compression = InnoCompression::LZMA2;
  info.header.encryption_use = use;
  info.tables.files = std::move(files);
  info.tables.data_entries = std::move(data_entries);
  return inno_listing(info, "setup.exe", 4096);
}

TEST(InnoListing, DestinationsBecomeSafeRelativePaths) {
  struct Case {
    std::string destination;
    std::string path;
    InstallerFileKind kind;
  };
  // {app} and {tmp} prefixes are dropped, and both kinds of separator become '/' with repeats
  // collapsed. An unclosed brace stays literal, the reserved name "con" gets a leading '_', and an
  // empty result falls back to file_<index>.bin. The kind follows the .exe or .dll extension.
  const Case cases[] = {
      {"{app}\\bin\\tool.exe", "bin/tool.exe", InstallerFileKind::Exe},
      {"{tmp}/x.dll", "x.dll", InstallerFileKind::Dll},
      {"plain\\dir\\a.txt", "plain/dir/a.txt", InstallerFileKind::Other},
      {"{app}", "file_0.bin", InstallerFileKind::Other},
      {"{app}\\\\x.exe", "x.exe", InstallerFileKind::Exe},
      {"{app}/\\x.dll", "x.dll", InstallerFileKind::Dll},
      {"{open\\x.exe", "{open/x.exe", InstallerFileKind::Exe},
      {"{app}\\{sub}\\con.txt", "{sub}/_con.txt", InstallerFileKind::Other},
      {"", "file_0.bin", InstallerFileKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // One file at location 0 with a 10-byte entry, so only the destination varies.
    const InstallerListing l = list({file(c.destination, 0)}, {data(10, 0)});
    ASSERT_EQ(l.files.size(), 1u);
    EXPECT_EQ(l.files[0].path, c.path);
    EXPECT_EQ(l.files[0].kind, c.kind);
  }
}

TEST(InnoListing, RowsWithDataCarryTheirDataEntry) {
  InnoDataEntry stored = data(7, 100, InnoCompression::Stored);
  // FILETIME counts 100 ns ticks from 1601. The constant is the Unix epoch in those ticks, and
  // 10,000,000 more is one second, listed as modified 1000 in milliseconds.
  stored.timestamp = 116444736000000000ULL + 10000000;  // 1970-01-01 00:00:01
  const InstallerListing l =
      list({file("{app}\\a.exe", 0), file("{app}\\b.dll", 1)}, {data(UINT64_MAX, 0), stored});
  ASSERT_EQ(l.files.size(), 2u);
  const auto& a = l.files[0];
  EXPECT_EQ(a.id, "outer:0");
  EXPECT_EQ(a.size, UINT64_MAX);
  // LZMA2 chunks count as compressed and Stored ones do not.
  EXPECT_TRUE(a.compressed);
  // A zero timestamp gives no modified time rather than 1601.
  EXPECT_EQ(a.modified, std::nullopt);
  EXPECT_TRUE(a.extractable);
  EXPECT_EQ(a.note, std::nullopt);
  const auto& b = l.files[1];
  EXPECT_EQ(b.id, "outer:1");
  EXPECT_EQ(b.source_index, 1u);
  EXPECT_FALSE(b.compressed);
  EXPECT_EQ(b.modified, 1000);
  EXPECT_EQ(l.total_size, UINT64_MAX);  // saturates
  EXPECT_EQ(l.total_size_kind, SizeKind::Exact);
  EXPECT_EQ(l.file_count, 2u);
  EXPECT_TRUE(l.warnings.empty());
  EXPECT_EQ(l.app_name, "App");
  EXPECT_EQ(l.compression, "LZMA2");
  EXPECT_EQ(l.version, "6.1.0");
  EXPECT_EQ(l.source_path, "setup.exe");
  EXPECT_EQ(l.source_size, 4096u);
}

TEST(InnoListing, SharedDataSamePathAndIdenticalRecords) {
  struct Expect {
    bool duplicate;
    bool shared;
    std::optional<std::string> note;
  };
  struct Case {
    std::string name;
    std::vector<InnoFileEntry> files;
    std::vector<Expect> rows;
  };
  // The count in the remark is the number of other identical records, so three identical records
  // say 2.
  const std::string same_one = "与其他 1 条记录完全相同（同一目标、同一数据），列表中只保留一条。";
  const std::string same_two = "与其他 2 条记录完全相同（同一目标、同一数据），列表中只保留一条。";
  const Case cases[] = {
      {"one data entry, two targets",
       {file("{app}\\a.txt", 0), file("{app}\\copy.txt", 0)},
       {{false, true, std::string(kSharedData)}, {false, true, std::string(kSharedData)}}},
      {"same target ignoring case, same data",
       {file("{app}\\A.txt", 0), file("{app}\\a.TXT", 0)},
       {{true, true, same_one}, {true, true, same_one}}},
      {"three identical records",
       {file("{app}\\a.txt", 0), file("{app}\\a.txt", 0), file("{app}\\a.txt", 0)},
       {{true, true, same_two}, {true, true, same_two}, {true, true, same_two}}},
      {"same target, other data",
       {file("{app}\\a.txt", 0), file("{app}\\a.txt", 1)},
       {{false, true, std::string(kSamePath)}, {false, true, std::string(kSamePath)}}},
      {"same target, one without data",
       {file("{app}\\a.txt", 0), file("{app}\\a.txt", kNoData)},
       {{false, false, std::nullopt},
        {false, false, std::string("安装时生成或外部文件，安装包内没有对应数据")}}},
      {"type note keeps its place before the remark",
       {file("{app}\\x.exe", 0, 2), file("{app}\\y.exe", 0)},
       {{false, true,
         "该组件由 Inno Setup 在安装时生成，安装包内没有这份数据。 " + std::string(kSharedData)},
        {false, true, std::string(kSharedData)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Location 0 is a 10-byte entry at offset 0 and location 1 is a 20-byte entry at offset 50, so
    // the two sit in separate chunks.
    const InstallerListing l = list(c.files, {data(10, 0), data(20, 50)});
    ASSERT_EQ(l.files.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(l.files[i].duplicate, c.rows[i].duplicate);
      EXPECT_EQ(l.files[i].shared, c.rows[i].shared);
      EXPECT_EQ(l.files[i].note, c.rows[i].note);
    }
  }
}

TEST(InnoListing, EntriesWithoutDataAndExternalSources) {
  InnoFileEntry external = file("{app}\\thing.dll", kNoData);
  // has_source without data gets the no-data note. With data it gets the external-source note and
  // stays extractable.
  external.has_source = true;
  InnoFileEntry external_with_data = file("{app}\\other.dll", 0);
  external_with_data.has_source = true;
  const InstallerListing l =
      list({file("", kNoData, 1), external, external_with_data, file("{app}\\gone.exe", 5)},
           {data(10, 0)});
  ASSERT_EQ(l.files.size(), 4u);
  const auto& uninstaller = l.files[0];
  EXPECT_EQ(uninstaller.note, std::string(kUninstallerNote));
  EXPECT_EQ(uninstaller.size_kind, SizeKind::Unknown);
  EXPECT_EQ(uninstaller.size, 0u);
  EXPECT_FALSE(uninstaller.extractable);
  EXPECT_EQ(l.files[1].note, "安装时生成或外部文件，安装包内没有对应数据");
  EXPECT_EQ(l.files[2].note, "脚本声明了外部源文件");
  EXPECT_TRUE(l.files[2].extractable);
  // A location past the data entries is no data either.
  EXPECT_EQ(l.files[3].size_kind, SizeKind::Unknown);
  // The three rows without data are the uninstaller, the external file and gone.exe, and only the
  // uninstaller counts as generated. The two external files are counted separately.
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            "3 个文件项没有内嵌数据，其中 1 个是安装时生成的（例如卸载程序）。",
                            "2 个文件项声明为外部源文件。"}));
}

TEST(InnoListing, WarningsForNoDataAndNoFiles) {
  // A file with no data entry leaves the total at 0 with an unknown size kind.
  const InstallerListing no_data = list({file("{app}\\a.exe", kNoData)}, {});
  EXPECT_EQ(no_data.total_size, 0u);
  EXPECT_EQ(no_data.total_size_kind, SizeKind::Unknown);
  EXPECT_EQ(no_data.warnings,
            std::vector<std::string>{"1 个文件项没有内嵌数据（安装时生成或外部文件）。"});
  const InstallerListing empty = list({}, {});
  EXPECT_EQ(empty.total_size_kind, SizeKind::Unknown);
  EXPECT_EQ(empty.warnings, std::vector<std::string>{"安装包中没有记录任何文件。"});
  // An empty listing is not solid because no chunk is shared.
  EXPECT_FALSE(empty.solid);
}

TEST(InnoListing, EncryptionWarningAndRows) {
  InnoDataEntry encrypted_chunk = data(10, 0);
  // A nonzero chunk_encryption marks the data encrypted even when the header's encryption use is
  // None or Unset.
  encrypted_chunk.chunk_encryption = 3;
  struct Case {
    std::string name;
    EncryptionUse use;
    InnoDataEntry entry;
    std::optional<std::string> warning_name;
  };
  const Case cases[] = {
      {"Full", EncryptionUse::Full, data(10, 0), "Full"},
      {"Files", EncryptionUse::Files, data(10, 0), "Files"},
      {"None with an encrypted chunk", EncryptionUse::None, encrypted_chunk, "Encrypted"},
      {"unset with an encrypted chunk", EncryptionUse::Unset, encrypted_chunk, "Encrypted"},
      {"None", EncryptionUse::None, data(10, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InnoFileEntry external = file("{app}\\ext.dll", 0);
    external.has_source = true;
    const InstallerListing l =
        list({file("{app}\\a.exe", 0), external, file("", kNoData, 1)}, {c.entry}, c.use);
    ASSERT_EQ(l.files.size(), 3u);
    if (!c.warning_name) {
      // Without encryption the data rows stay extractable, and the external row's note starts with
      // its usual text.
      EXPECT_TRUE(l.files[0].extractable);
      EXPECT_EQ(l.files[1].note.value_or("").rfind("脚本声明了外部源文件", 0), 0u);
      continue;
    }
    ASSERT_FALSE(l.warnings.empty());
    // The warning names Full or Files from the header, or "Encrypted" when only a chunk shows it.
    EXPECT_EQ(l.warnings[0], "安装包启用了文件加密（" + *c.warning_name +
                                 "）。文件名和大小仍可读取，但无法提取/签名内部文件。");
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(l.files[i].extractable);
      // Not extractable, so sharing the data adds no remark.
      EXPECT_EQ(l.files[i].note, "文件数据已加密，无法签名");
      EXPECT_TRUE(l.files[i].shared);
    }
    // The uninstaller keeps its own note, since it has no encrypted data.
    EXPECT_EQ(l.files[2].note, std::string(kUninstallerNote));
  }
}

TEST(InnoListing, SolidWhenTwoDataEntriesShareAChunk) {
  // A data entry at a given offset whose first and last slice are set, so that chunk identity
  // depends on both.
  auto sliced = [](std::uint32_t first, std::uint32_t last, std::uint64_t offset) {
    InnoDataEntry d = data(10, offset);
    d.first_slice = first;
    d.last_slice = last;
    return d;
  };
  struct Case {
    std::string name;
    std::vector<InnoFileEntry> files;
    std::vector<InnoDataEntry> data_entries;
    bool solid;
  };
  // Solid needs two data entries in the same chunk, meaning the same offset and slices, and both
  // must be referenced by files. One entry shared by several files does not count.
  const Case cases[] = {
      {"one chunk for two entries",
       {file("a", 0), file("b", 1)},
       {sliced(0, 0, 64), sliced(0, 0, 64)},
       true},
      {"a chunk per entry, identical files sharing one entry",
       {file("a", 0), file("b", 0), file("c", 1)},
       {sliced(0, 0, 64), sliced(0, 0, 900)},
       false},
      {"same offset in other slices",
       {file("a", 0), file("b", 1)},
       {sliced(0, 0, 64), sliced(1, 1, 64)},
       false},
      {"a shared chunk no file names", {file("a", 0)}, {sliced(0, 0, 64), sliced(0, 0, 64)}, false},
      {"one file", {file("a", 0)}, {sliced(0, 0, 64)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.files, c.data_entries).solid, c.solid);
  }
}

TEST(InnoListing, HeaderFields) {
  inno::InnoSetupInfo info;
  info.version = inno::InnoVersion::make(5, 5, 7, 0);
  // Unknown compression is listed by name, and an unset app name stays absent.
  info.header.compression = InnoCompression::Unknown;
  const InstallerListing l = inno_listing(info, "x", 1);
  EXPECT_TRUE(l.is_inno);
  EXPECT_EQ(l.format, "Inno Setup");
  EXPECT_EQ(l.compression, "Unknown");
  EXPECT_EQ(l.app_name, std::nullopt);
  // An absent app name is written as JSON null, not as an empty string.
  EXPECT_TRUE(listing::to_json(l)["appName"].is_null());
}

// The bounds of every listing: the first 100,000 rows, no path Windows cannot hold, and no more
// than 8 MiB of row text, remarks included, each named by its warning.
TEST(InnoListing, RowsStayWithinTheListingBounds) {
  const std::string long_path = std::string(32'768, 'p');
  const std::vector<InnoDataEntry> one_data = {data(1, 0)};
  struct Case {
    std::string what;
    std::vector<InnoFileEntry> files;
    std::vector<InnoDataEntry> entries;
    std::uint64_t rows;  // 0: as many as the text bound holds
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  // Each with data of its own: no remark.
  Case distinct{"one row past the row bound",
                {},
                {},
                listing::kMaxListingRows,
                {listing::row_cap_warning(listing::RowBound::Count, listing::kMaxListingRows)}};
  // kMaxListingRows + 1 files, each with its own 1-byte entry, so the count bound drops exactly
  // one row.
  for (std::uint32_t i = 0; i <= listing::kMaxListingRows; ++i) {
    distinct.files.push_back(file("{app}\\" + std::to_string(i), i));
    distinct.entries.push_back(data(1, i));
  }
  cases.push_back(std::move(distinct));
  // Both the 32,768-character path and the {app} path are too long, so only b is kept and the
  // warning counts 2.
  cases.push_back({"paths longer than Windows allows",
                   {file(long_path, 0), file("{app}\\b", 0), file("{app}\\" + long_path, 0)},
                   one_data,
                   1,
                   {listing::long_path_warning(2)}});
  // Rows of 20,000 characters reach the text bound long before the row bound.
  cases.push_back({"names of 20,000 characters",
                   std::vector<InnoFileEntry>(4'000, file(std::string(20'000, 'n'), 0)),
                   one_data,
                   0,
                   {}});
  // Every row repeats one record: its remark is what passes the bound.
  cases.push_back({"100,000 rows of one short record",
                   std::vector<InnoFileEntry>(listing::kMaxListingRows, file("{app}\\a.dll", 0)),
                   one_data,
                   0,
                   {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InstallerListing l = list(c.files, c.entries);
    // Sums row_text over the kept rows to check them against kMaxRowText.
    std::uint64_t text = 0;
    for (const auto& row : l.files) text += listing::row_text(row);
    if (c.rows > 0) {
      EXPECT_EQ(l.files.size(), c.rows);
      EXPECT_EQ(l.warnings, c.warnings);
    } else {
      // As many rows as the text holds: one more would not fit.
      ASSERT_FALSE(l.files.empty());
      EXPECT_LT(l.files.size(), c.files.size());
      // All rows in these cases are the same size, so the last kept row stands in for the next one
      // that did not fit.
      EXPECT_GT(text + listing::row_text(l.files.back()), listing::kMaxRowText);
      EXPECT_EQ(l.warnings, std::vector<std::string>{
                                listing::row_cap_warning(listing::RowBound::Text, l.files.size())});
    }
    EXPECT_LE(text, listing::kMaxRowText);
    EXPECT_EQ(l.file_count, l.files.size());
    // Each data entry is 1 byte, so the total size equals the number of kept rows.
    EXPECT_EQ(l.total_size, l.files.size());
  }
}

// The rows are held in what the tables left of the listing's memory: with 1 MiB left the listing
// stops with the memory warning, and the rows it keeps (measured on the objects themselves) fit
// in that MiB.
TEST(InnoListing, RowsAreHeldInWhatTheTablesLeft) {
  // One MiB left for rows after the tables' own holdings.
  constexpr std::uint64_t kLeft = 1u << 20;
  inno::InnoSetupInfo info;
  info.version = inno::InnoVersion::make(6, 1, 0, 0);
  // The tables are marked as holding all of the listing's memory limit except kLeft, so the rows
  // get only that MiB.
  info.tables.held = listing::kListingMemoryLimit - kLeft;
  const std::string name(200, 'n');
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    // 20,000 names of more than 200 characters need more than one MiB, so the listing must stop
    // early.
    info.tables.files.push_back(file("{app}\\" + name + std::to_string(i), i));
    info.tables.data_entries.push_back(data(1, i));
  }
  const InstallerListing l = inno_listing(info, "setup.exe", 1);
  // Measures what the rows actually hold: the vector's capacity times the row size, plus the
  // capacity of each row's id, path and note.
  std::uint64_t held = l.files.capacity() * sizeof(listing::InstallerFile);
  for (const auto& row : l.files) {
    held += row.id.capacity() + row.path.capacity() + (row.note ? row.note->capacity() : 0);
  }
  EXPECT_LE(held, kLeft);
  EXPECT_GT(l.files.size(), 100u);
  EXPECT_LT(l.files.size(), info.tables.files.size());
  // The last warning is the memory warning text, compared against one built from an account of
  // zero.
  EXPECT_EQ(l.warnings.back(), listing::memory_warning(listing::ListingAccount(0)));
}

}  // namespace
}  // namespace tarvok::lister
