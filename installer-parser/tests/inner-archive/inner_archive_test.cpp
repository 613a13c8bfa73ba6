/*
 * Tests the inner-archive reader: spotting 7z and zip archives by their first bytes, then listing
 * the members of an archive carried inside a crafted installer as nested rows. Every listing goes
 * through list_carried with record ordinal 9, so row ids read "nested:9:<member index>". A failing
 * archive ends in one warning naming its display path, and no rows. The last test deflates a zip
 * into a non-solid block, to show that the listing's shared decompression budget is what stops an
 * archive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "inner/inner_archive.hpp"
#include "inner_fixtures.hpp"
#include "nsis/decompress.hpp"

namespace tarvok::inner {
namespace {

using test::make_zip;
using test::read_inner_fixture;
using test::solid_archive_with;

TEST(SniffInnerArchive, TellsTheFormatFromTheFirstBytes) {
  const struct {
    Bytes head;
    InnerArchiveKind kind;
  } cases[] = {
      {{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4}, InnerArchiveKind::SevenZip},
      {{'P', 'K', 3, 4}, InnerArchiveKind::Zip},
      {{'P', 'K', 5, 6}, InnerArchiveKind::Zip},
      {{'P', 'K', 7, 8, 'P', 'K', 3, 4}, InnerArchiveKind::Zip},
      {{'P', 'K', 1, 2}, InnerArchiveKind::Neither},
      {{'7', 'z', 0xBC}, InnerArchiveKind::Neither},
      {{'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, InnerArchiveKind::Neither},
      {{}, InnerArchiveKind::Neither},
  };
  // Prefixes cut short, unknown signatures and empty input must all give Neither rather than a
  // guess.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    EXPECT_EQ(sniff_inner_archive(c.head), c.kind);
  }
}

using test::Listed;

// Nine "$TEMP\\pad" records come before the carried one, so its record index, and the middle of
// every row id, is 9.
Listed list(test::Carrier& c, std::string_view display = "$PLUGINSDIR\\a.7z") {
  return test::list_carried(c, 9, display);
}

TEST(ListInnerArchive, MembersBecomeNestedRows) {
  // copy.7z: folders at positions 0 to 2, the empty file at 3, files from 4 on; stored data, so
  // nothing is compressed except the files after the first of a folder (packed size 0).
  const Listed got = list(*solid_archive_with(read_inner_fixture("nonsolid.7z")));
  EXPECT_TRUE(got.warnings.empty());
  ASSERT_EQ(got.rows.size(), 5u);
  // The empty file at position 3 is the first row, because folders give no row; its id takes the
  // member index 3.
  const listing::InstallerFile& zero = got.rows[0];
  EXPECT_EQ(zero.id, "nested:9:3");
  EXPECT_EQ(zero.path, "tree/zero.dat");
  EXPECT_EQ(zero.size, 0u);
  EXPECT_FALSE(zero.compressed);
  EXPECT_EQ(zero.source_index, 3u);
  const listing::InstallerFile& text = got.rows[1];
  EXPECT_EQ(text.id, "nested:9:4");
  EXPECT_EQ(text.size, 2400u);
  EXPECT_TRUE(text.compressed);
  EXPECT_EQ(text.size_kind, listing::SizeKind::Exact);
  EXPECT_TRUE(text.extractable);
  EXPECT_FALSE(text.modified);
  EXPECT_FALSE(text.note);
  const listing::InstallerFile& dll = got.rows[4];
  EXPECT_EQ(dll.path, "tree/sub/d.dll");
  EXPECT_EQ(dll.kind, listing::InstallerFileKind::Dll);
  EXPECT_FALSE(dll.compressed);  // stored: packed 706 for 702 bytes

  // In a solid folder only the first file carries the packed size; the others report 0.
  const Listed solid = list(*solid_archive_with(read_inner_fixture("default.7z")));
  ASSERT_EQ(solid.rows.size(), 5u);
  EXPECT_TRUE(solid.rows[2].compressed);
  EXPECT_EQ(solid.rows[2].size, 3000u);
}

// Of the four zip members, only two give rows. The ".." components of the first are dropped, so it
// becomes "evil.dll". The nameless second becomes "file_1.bin" after its index 1. The two entries
// ending in a separator are folders and give no row.
TEST(ListInnerArchive, MemberNamesAreMadeSafe) {
  const Listed got = list(*solid_archive_with(
      make_zip({{"..\\..\\evil.dll", "x", 0}, {"", "y", 0}, {"dir/", "", 0}, {"a\\b\\", "", 0}})));
  EXPECT_TRUE(got.warnings.empty());
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].path, "evil.dll");
  EXPECT_EQ(got.rows[0].kind, listing::InstallerFileKind::Dll);
  EXPECT_EQ(got.rows[1].path, "file_1.bin");
  EXPECT_EQ(got.rows[1].id, "nested:9:1");
}

TEST(ListInnerArchive, ProblemsEndInOneWarningAndNoRows) {
  const struct {
    std::string name;
    Bytes data;
    std::string reason;
  } cases[] = {
      {"empty", {}, "内层归档为空。"},
      {"three bytes", {'P', 'K', 3}, "内层归档不是受支持的格式（目前支持 7z / zip）。"},
      {"rar",
       {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00, 0x00},
       "内层归档不是受支持的格式（目前支持 7z / zip）。"},
      {"second local header damaged", read_inner_fixture("damaged.zip"),
       "读取内层 zip 条目 #1 失败：zip 归档无效：本地文件头无效"},
  };
  // Each reason follows the same prefix built from the display path, so the test checks both the
  // path and the exact wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed got = list(*solid_archive_with(c.data), "$PLUGINSDIR\\Pay.zip");
    EXPECT_TRUE(got.rows.empty());
    EXPECT_EQ(got.warnings,
              std::vector<std::string>{"内层归档 $PLUGINSDIR\\Pay.zip 解析失败：" + c.reason});
  }
}

TEST(ListInnerArchive, CompressedBlockOfAPerBlockInstallerIsDecompressedUnderTheBudget) {
  const Bytes zip = make_zip({{"one.txt", std::string(3000, 'a'), 0}});
  // A raw deflate stream of the archive, as a non-solid installer stores a compressed block.
  z_stream z{};
  // windowBits -15 makes a raw deflate stream with no zlib header or checksum.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes packed(compressBound(zip.size()));
  z.next_in = const_cast<Bytef*>(zip.data());
  z.avail_in = static_cast<uInt>(zip.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);

  // The length word's top bit marks the block as compressed, and the low bits give the packed byte
  // count that follows.
  Bytes file;
  le::put_u32(file, static_cast<std::uint32_t>(packed.size()) | 0x80000000u);
  file.insert(file.end(), packed.begin(), packed.end());
  // A 1 MiB budget easily covers the 3000 bytes that inflating the block gives back.
  const auto fits = test::carrier(file, false, nsis::NsisMethod::Deflate, 1 << 20);
  const Listed got = list(*fits);
  EXPECT_TRUE(got.warnings.empty());
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].size, 3000u);

  // A budget of 100 bytes is smaller than the inflated zip, so decompression stops before any
  // member is read.
  const auto over_budget = test::carrier(file, false, nsis::NsisMethod::Deflate, 100);
  const Listed over = list(*over_budget, "$PLUGINSDIR\\p.zip");
  EXPECT_TRUE(over.rows.empty());
  // The listing's budget, shared by all archives, is what stopped it, not the archive.
  EXPECT_EQ(over.warnings,
            std::vector<std::string>{"内层归档 $PLUGINSDIR\\p.zip 未列出：列表的解压预算（" +
                                     listing::mib_text(100) +
                                     "，所有内层归档共用）已用尽。可通过环境变量 "
                                     "INSTALLER_PARSER_NSIS_BUDGET 提高预算。"});
}

}  // namespace
}  // namespace tarvok::inner
