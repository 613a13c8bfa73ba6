/*
 * Checks the inner ZIP reader against real and hand-made archives. Fixtures are compared entry by
 * entry with saved zipinfo listings. Other cases build small archives with make_zip and patch
 * single fields of the end record or the first central directory entry, then expect a specific
 * reason in Chinese from ZipArchive::open or entry(0). list_archive_members is checked for which
 * members it lists, at which positions, and for the reasons it gives on damaged input. Name tests
 * cover the UTF-8 flag, code page 437, the host byte of "version made by", and the Unicode Path
 * extra field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inner/inner_archive.hpp"
#include "inner/zip_reader.hpp"
#include "inner_fixtures.hpp"

namespace tarvok::inner {
namespace {

using test::make_zip;
using test::read_inner_fixture;

// One line of `zipinfo -l`: permissions, version, system, size, type, compressed size, method,
// date, time, name.
struct ZipRow {
  // The name is everything after the time column with leading spaces removed, so names that
  // contain spaces stay whole.
  std::string name;
  // Uncompressed and compressed sizes in bytes, compared with entry size and compressed_size.
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
};

// Returns one row per archive entry in listing order, because the test compares row i with
// entry(i).
std::vector<ZipRow> read_zipinfo(const std::string& name) {
  std::istringstream in(test::read_text(name));
  std::vector<ZipRow> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string perms, version, system, size, type, compressed, method, date, time;
    // Lines with fewer than nine whitespace-separated fields, such as blank ones, are dropped
    // here.
    if (!(fields >> perms >> version >> system >> size >> type >> compressed >> method >> date >>
          time)) {
      continue;
    }
    // Header and summary lines can still fill nine fields, so only lines whose first field is a
    // ten-character permission string, and not the word number, count as entries.
    if (perms.size() != 10 || perms == "number") continue;
    std::string rest;
    // The name is taken from the rest of the line rather than with >>, so spaces inside it are
    // kept.
    std::getline(fields, rest);
    out.push_back(
        {rest.substr(rest.find_first_not_of(' ')), std::stoull(size), std::stoull(compressed)});
  }
  return out;
}

TEST(ZipReader, AgreesWithTheToolOnTheCorpus) {
  // Each fixture has a matching .zip.txt listing, and together they cover deflated, stored,
  // encrypted, folder-only, ZIP64 and Unix UTF-8 archives.
  for (const std::string name : {"deflated", "stored", "encrypted", "dirs", "zip64", "unix-utf8"}) {
    SCOPED_TRACE(name);
    const auto listed = read_zipinfo(name + ".zip.txt");
    // An empty listing would let the loop below check nothing, so it fails the case outright.
    ASSERT_FALSE(listed.empty());
    const Bytes bytes = read_inner_fixture(name + ".zip");
    const auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive) << archive.error().text();
    // Counts must match first, because the loop then reads entry(i) by the same index as row i.
    ASSERT_EQ(archive->entry_count(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(listed[i].name);
      const auto entry = archive->entry(i);
      ASSERT_TRUE(entry) << entry.error().text();
      EXPECT_EQ(entry->name, listed[i].name);
      EXPECT_EQ(entry->size, listed[i].size);
      EXPECT_EQ(entry->compressed_size, listed[i].compressed);
    }
  }
}

TEST(ZipReader, ListsFilesAndSkipsFolders) {
  const auto deflated = list_archive_members(read_inner_fixture("deflated.zip"));
  ASSERT_TRUE(deflated) << deflated.error().text();
  std::vector<std::string> names;
  for (const InnerMember& m : deflated->members)
    names.push_back(m.name + "@" + std::to_string(m.position));
  // Positions are indices among all archive entries, so the gaps at 0, 2 and 3 are entries left
  // out as folders. The order follows the archive, not the names.
  EXPECT_EQ(names, (std::vector<std::string>{"tree/b.bin@1", "tree/sub/d.dll@4", "tree/sub/c.txt@5",
                                             "tree/zero.dat@6", "tree/a.txt@7"}));
  const auto dirs = list_archive_members(read_inner_fixture("dirs.zip"));
  ASSERT_TRUE(dirs) << dirs.error().text();
  // An archive that holds only folders succeeds with an empty member list rather than failing.
  EXPECT_TRUE(dirs->members.empty());
}

TEST(ZipReader, DamagedArchivesGiveTheirReasons) {
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {"damaged.zip", "读取内层 zip 条目 #1 失败：zip 归档无效：本地文件头无效"},
      {"noeocd.zip", "zip 解析失败（可能已加密）：zip 归档无效：找不到中央目录结束记录（EOCD）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Through list_archive_members the reason carries a prefix that names the failed step.
    // ZipArchive::open, used below for the split case, gives the reader's message alone.
    const auto members = list_archive_members(read_inner_fixture(c.file));
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().text(), c.reason);
  }
  // The last part of a split archive holds the directory but starts inside member data.
  const auto split = ZipArchive::open(read_inner_fixture("split.zip"));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().text(), "zip 归档无效：不支持分卷 zip 文件");
}

// Writes v little-endian, low byte first, as ZIP stores its integers. at+4 must lie within b.
void patch_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void patch_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

TEST(ZipReader, DeclaredCountsAndOffsetsAreCheckedAgainstTheBytes) {
  const Bytes good = make_zip({{"a.txt", "alpha", 0}, {"b.txt", "beta", 0}});
  // With no archive comment the end-of-central-directory record is the last 22 bytes. Its entry
  // counts sit at +8 and +10, and the directory offset at +16.
  const std::size_t end = good.size() - 22;
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string fault;
  };
  // The lambdas read the directory offset from the intact end record, then damage the first
  // central entry, either its signature byte or its compressed size at +20.
  const std::vector<Case> cases = {
      {"entry count larger than the directory holds",
       [&](Bytes& b) {
         // Both the per-disk count and the total count become 0xFFFF, far more than the two
         // entries the directory bytes hold.
         patch_u16(b, end + 8, 0xFFFF);
         patch_u16(b, end + 10, 0xFFFF);
       },
       "条目数超出中央目录的容量"},
      {"directory beyond the archive", [&](Bytes& b) { patch_u32(b, end + 16, 0xFFFFFFF0); },
       "中央目录位于归档之外"},
      {"directory entry signature", [&](Bytes& b) { b[*ByteReader(b).u32le(end + 16)] = 'X'; },
       "中央目录条目头无效"},
      {"compressed size past the end",
       [&](Bytes& b) { patch_u32(b, *ByteReader(b).u32le(end + 16) + 20, 0x7FFFFFFF); },
       "条目数据超出归档末尾"},
      {"end record missing", [&](Bytes& b) { b[end] = 'X'; }, "找不到中央目录结束记录（EOCD）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes archive = good;
    c.damage(archive);
    auto opened = ZipArchive::open(archive);
    // Some damage may only surface when entry 0 is read, so that error is used when open succeeds.
    // An archive that opens and reads cleanly leaves the text empty and fails the check.
    std::string text = opened ? "" : opened.error().text();
    if (opened) {
      const auto entry = opened->entry(0);
      text = entry ? "" : entry.error().text();
    }
    EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    // Every reason must be worded in Chinese as well as contain the fault.
    EXPECT_TRUE(test::worded_in_chinese(text)) << text;
  }
}

TEST(ZipReader, NamesAreUtf8WithFlagBit11AndCodePage437Otherwise) {
  // 0x0800 is general-purpose bit 11, the UTF-8 name flag. Without it the stored bytes are read as
  // code page 437 and converted to UTF-8.
  const Bytes archive =
      make_zip({{"caf\xC3\xA9.txt", "", 0x0800}, {"caf\x82.txt", "", 0}, {"\x80\xE1\xFF", "", 0}});
  const auto opened = ZipArchive::open(archive);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->entry(0)->name, "caf\xC3\xA9.txt");
  // Entry 1 comes out byte-equal to entry 0, so the single byte 0x82 under code page 437 gives the
  // character that entry 0 spells in UTF-8.
  EXPECT_EQ(opened->entry(1)->name, "caf\xC3\xA9.txt");
  // Each of the three high bytes becomes a two-byte UTF-8 sequence, so the three-byte name turns
  // into six bytes.
  EXPECT_EQ(opened->entry(2)->name, "\xC3\x87\xC3\x9F\xC2\xA0");
  // raw_name keeps the stored bytes, so the original name stays available after conversion.
  EXPECT_EQ(opened->entry(1)->raw_name, to_bytes("caf\x82.txt"));
}

// The Unicode Path extra field: version, CRC-32 of `raw_name`, the name as UTF-8.
Bytes unicode_path_field(std::string_view raw_name, std::string_view name, std::uint8_t version = 1,
                         std::uint32_t crc_change = 0) {
  // Header id 0x7075 written little-endian, then the data size: one version byte, four CRC bytes
  // and the name.
  Bytes field = {0x75, 0x70};
  le::put_u16(field, static_cast<std::uint16_t>(5 + name.size()));
  field.push_back(version);
  // crc_change is XORed into the checksum, so any nonzero value makes the CRC disagree with
  // raw_name.
  le::put_u32(field, test::crc_of(to_bytes(raw_name)) ^ crc_change);
  field.insert(field.end(), name.begin(), name.end());
  return field;
}

TEST(ZipReader, NamesWithoutTheUtf8FlagFollowTheUnicodePathFieldOrTheHost) {
  // Values for the version-made-by field: the high byte is the host (0 MS-DOS, 0x0A NTFS, 3 Unix,
  // 0x13 macOS) and the low byte is the spec version.
  constexpr std::uint16_t kDos = 20, kNtfs = 0x0A14, kUnix = 0x031E, kMac = 0x1314;
  const std::string unicode =  // d1/Ünïcödé.txt
      "d1/\xC3\x9C"
      "n\xC3\xAF"
      "c\xC3\xB6"
      "d\xC3\xA9.txt";
  const struct {
    std::string what;
    test::ZipMember member;
    std::string name;
  } cases[] = {
      {"Unix host, valid UTF-8", {unicode, "", 0, kUnix}, unicode},
      {"macOS host, valid UTF-8", {unicode, "", 0, kMac}, unicode},
      {"Unix host, not UTF-8", {"caf\x82.txt", "", 0, kUnix}, "caf\xC3\xA9.txt"},
      {"MS-DOS host, valid UTF-8", {"caf\xC3\xA9", "", 0, kDos}, "caf\xE2\x94\x9C\xE2\x8C\x90"},
      {"NTFS host, valid UTF-8", {"caf\xC3\xA9", "", 0, kNtfs}, "caf\xE2\x94\x9C\xE2\x8C\x90"},
      {"Unicode Path field", {"x.txt", "", 0, kDos, unicode_path_field("x.txt", unicode)}, unicode},
      {"Unicode Path field over a Unix name",
       {"x.txt", "", 0, kUnix, unicode_path_field("x.txt", unicode)},
       unicode},
      {"Unicode Path field of another name",
       {"x.txt", "", 0, kDos, unicode_path_field("x.txt", unicode, 1, 1)},
       "x.txt"},
      {"Unicode Path field of an unknown version",
       {"x.txt", "", 0, kDos, unicode_path_field("x.txt", unicode, 2)},
       "x.txt"},
      {"Unicode Path field cut short",
       {"x.txt", "", 0, kDos, {0x75, 0x70, 3, 0, 1, 0, 0}},
       "x.txt"},
      {"UTF-8 flag before the field",
       {"caf\xC3\xA9", "", 0x0800, kDos, unicode_path_field("caf\xC3\xA9", unicode)},
       "caf\xC3\xA9"},
  };
  // Without the UTF-8 flag, Unix and macOS hosts keep valid UTF-8 as stored and use code page 437
  // otherwise, while MS-DOS and NTFS hosts always use code page 437. A Unicode Path field wins
  // only at version 1, with a matching CRC and its full length, and the flag wins over the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes archive = make_zip({c.member});
    const auto opened = ZipArchive::open(archive);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto entry = opened->entry(0);
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(entry->name, c.name);
    // raw_name is the stored name in every case, whichever source supplied name.
    EXPECT_EQ(entry->raw_name, to_bytes(c.member.name));
  }
}

TEST(ZipReader, Zip64ExtraFieldReplacesTheSaturatedSizes) {
  // A stored member whose directory entry keeps its sizes and offset in the ZIP64 extra field.
  Bytes archive = make_zip({{"big.bin", "12345", 0}});
  // The end record is the last 22 bytes, and the first central entry starts at the offset held in
  // its +16 field.
  const std::size_t end = archive.size() - 22;
  const std::size_t dir = *ByteReader(archive).u32le(end + 16);
  // Extra field header with id 0x0001 (ZIP64) and 24 data bytes, followed by the uncompressed
  // size, the compressed size and the local header offset as 64-bit values.
  Bytes extra = {0x01, 0x00, 24, 0x00};
  test::append_u64(extra, 5);
  test::append_u64(extra, 5);
  test::append_u64(extra, 0);
  // Compressed size (+20), uncompressed size (+24) and local header offset (+42) become
  // 0xFFFFFFFF, which sends the reader to the ZIP64 field for all three.
  patch_u32(archive, dir + 20, 0xFFFFFFFF);
  patch_u32(archive, dir + 24, 0xFFFFFFFF);
  patch_u32(archive, dir + 42, 0xFFFFFFFF);
  // The extra length at +30 has to match the bytes inserted next.
  patch_u16(archive, dir + 30, static_cast<std::uint16_t>(extra.size()));
  // The central header is 46 bytes and big.bin is 7, so the field goes directly after the name.
  archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(dir + 46 + 7), extra.begin(),
                 extra.end());
  const std::size_t new_end = archive.size() - 22;
  // The insertion adds 28 bytes (4 header plus 24 data) inside the directory, so the directory
  // size at end record +12 grows by 28. The offset at +16 stays valid because the insertion lies
  // after it.
  patch_u32(archive, new_end + 12, *ByteReader(archive).u32le(new_end + 12) + 28);
  const auto opened = ZipArchive::open(archive);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto entry = opened->entry(0);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(entry->compressed_size, 5u);

  // The extra field cut short is a worded failure, not a read past the entry.
  Bytes cut = archive;
  // Declaring only 8 data bytes leaves room for one of the three 64-bit values that the saturated
  // fields need.
  patch_u16(cut, dir + 46 + 7 + 2, 8);
  // Dereferencing open's result relies on the cut archive still opening, so the fault has to
  // appear when entry 0 is read.
  const auto short_extra = ZipArchive::open(cut)->entry(0);
  ASSERT_FALSE(short_extra);
  EXPECT_NE(short_extra.error().text().find("ZIP64 扩展字段过短"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::inner
