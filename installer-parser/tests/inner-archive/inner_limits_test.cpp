#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounded_child.hpp"
#include "inner/inner_archive.hpp"
#include "inner_fixtures.hpp"
#include "nsis_builder.hpp"

// Archives whose few bytes declare millions of entries: each is listed up to the entry limit, in
// bounded time and memory, with a warning that says so.
namespace tarvok::inner {
namespace {

using test::cat;
using test::number;

constexpr std::uint64_t kAddressLimit = 256ull << 20;
constexpr unsigned kSeconds = 20;

// A 7z archive whose header is LZMA-encoded, as 7z writes it: the crafted header stays small.
Bytes lzma_7z(const Bytes& header, const Bytes& data = Bytes(1, 0)) {
  const Bytes packed = test::nsis_lzma(header, 1u << 20);  // properties, dictionary, stream
  const Bytes coder =
      cat({{0x23, 0x03, 0x01, 0x01, 0x05}, Bytes(packed.begin(), packed.begin() + 5)});
  const Bytes stream = cat({data, Bytes(packed.begin() + 5, packed.end())});
  // The encoded header's pack stream follows the archive's own data.
  Bytes encoded =
      test::encoded_header(coder, stream.size() - data.size(), header.size(), test::crc_of(header));
  encoded[2] = static_cast<std::uint8_t>(data.size());  // pack position, below 0x80
  return test::seven_zip_with_header(encoded, stream);
}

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

// `count` directory entries that all point to the one local header; ZIP64 end records hold the
// count.
Bytes shared_header_zip(std::uint64_t count) {
  Bytes out = test::make_zip({{"a.txt", "x", 0}});
  const std::size_t end = out.size() - 22;
  const std::size_t directory = *ByteReader(out).u32le(end + 16);
  const Bytes entry(out.begin() + static_cast<std::ptrdiff_t>(directory),
                    out.begin() + static_cast<std::ptrdiff_t>(end));
  out.resize(directory);
  out.reserve(directory + entry.size() * count + 100);
  for (std::uint64_t i = 0; i < count; ++i) out.insert(out.end(), entry.begin(), entry.end());
  const std::uint64_t zip64_end = out.size();  // the ZIP64 end record
  le::put_u32(out, 0x06064b50);
  test::append_u64(out, 44);
  le::put_u16(out, 45);
  le::put_u16(out, 45);
  le::put_u32(out, 0);
  le::put_u32(out, 0);
  test::append_u64(out, count);
  test::append_u64(out, count);
  test::append_u64(out, entry.size() * count);
  test::append_u64(out, directory);
  le::put_u32(out, 0x07064b50);  // its locator
  le::put_u32(out, 0);
  test::append_u64(out, zip64_end);
  le::put_u32(out, 1);
  le::put_u32(out, 0x06054b50);  // the end record, its counts saturated
  le::put_u16(out, 0);
  le::put_u16(out, 0);
  le::put_u16(out, 0xFFFF);
  le::put_u16(out, 0xFFFF);
  le::put_u32(out, 0xFFFFFFFF);
  le::put_u32(out, 0xFFFFFFFF);
  le::put_u16(out, 0);
  return out;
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
  const auto folders = list_archive_members(folders_7z(16), 16);
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(folders->entries, 16u);
  EXPECT_EQ(folders->read, 16u);
  const auto files = list_archive_members(one_byte_files_7z(17), 16);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->entries, 17u);
  EXPECT_EQ(files->read, 16u);
  ASSERT_EQ(files->members.size(), 16u);
  EXPECT_EQ(files->members.back().size, 1u);
  const auto zip = list_archive_members(shared_header_zip(16), 16);
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->read, 16u);
  EXPECT_EQ(zip->members.size(), 16u);
}

}  // namespace
}  // namespace tarvok::inner
