/*
 * Checks the 7z entry reader against listings that the 7z tool made for a fixture corpus, then
 * feeds it damaged and hand-built archives and expects each to fail with a Chinese-worded message
 * naming the fault. read_slt turns a saved `7z l -slt` text into SevenZipRow values, which the
 * first test compares field by field with the output of read_7z_entries. The damage cases start
 * from the plain fixture and change its bytes. The crafted cases build a header with the fixture
 * helpers and wrap it in a minimal archive. The last tests cover a stored encoded header with its
 * checksum, and UTF-16 name decoding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inner/inner_archive.hpp"
#include "inner/sevenzip_reader.hpp"
#include "inner_fixtures.hpp"

namespace tarvok::inner {
namespace {

using test::cat;
using test::encoded_header;
using test::number;
using test::read_inner_fixture;
using test::seven_zip_with_header;

// One file of a `7z l -slt` listing, recorded when the fixtures were made.
struct SevenZipRow {
  // Every field keeps the tool's text as written, and an empty string means the key did not appear
  // in that file's block.
  std::string path;
  std::string size;
  std::string packed;
  std::string attributes;
  std::string anti;
  std::string block;
};

// Splits each line at the first " = ". A Path key opens a new row and the later keys fill the last
// row, so keys seen before any Path are ignored, and lines without the separator are skipped.
std::vector<SevenZipRow> read_slt(const std::string& name) {
  std::istringstream in(test::read_text(name));
  std::vector<SevenZipRow> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    // Path is tested before the empty check so that the first Path itself starts the list.
    if (key == "Path") out.push_back({value, "", "", "", "", ""});
    if (out.empty()) continue;
    if (key == "Size") out.back().size = value;
    if (key == "Packed Size") out.back().packed = value;
    if (key == "Attributes") out.back().attributes = value;
    if (key == "Anti") out.back().anti = value;
    if (key == "Block") out.back().block = value;
  }
  return out;
}

TEST(SevenZipReader, AgreesWithTheToolOnTheCorpus) {
  // Rows are matched by position, so the reader must give its entries in the tool's order and with
  // the same count.
  for (const std::string name : {"default", "plain", "nonsolid", "copy", "anti"}) {
    SCOPED_TRACE(name);
    const auto listed = read_slt(name + ".7z.txt");
    const auto entries = read_7z_entries(read_inner_fixture(name + ".7z"));
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->entries.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const SevenZipEntry& got = entries->entries[i];
      const SevenZipRow& want = listed[i];
      SCOPED_TRACE(want.path);
      EXPECT_EQ(got.name, want.path);
      EXPECT_EQ(got.size, std::stoull(want.size));
      // A missing Packed Size counts as zero, and Block is compared as a number only when both
      // sides have one.
      EXPECT_EQ(got.packed_size, want.packed.empty() ? 0 : std::stoull(want.packed));
      // A directory is an entry whose Attributes text begins with D.
      EXPECT_EQ(got.is_dir, want.attributes.starts_with('D'));
      EXPECT_EQ(got.is_anti, want.anti == "+");
      EXPECT_EQ(got.folder.has_value(), !want.block.empty());
      if (got.folder && !want.block.empty()) {
        EXPECT_EQ(*got.folder, std::stoull(want.block));
      }
    }
  }
}

// The corpus really holds what the comparison above is meant to cover.
TEST(SevenZipReader, CorpusCoversAntiItemsFoldersAndEmptyEntries) {
  const auto anti = read_slt("anti.7z.txt");
  EXPECT_TRUE(
      std::any_of(anti.begin(), anti.end(), [](const SevenZipRow& l) { return l.anti == "+"; }));
  const auto nonsolid = read_slt("nonsolid.7z.txt");
  // At least four files must have a nonzero packed size, so the comparison covers several packed
  // streams.
  EXPECT_GE(
      std::count_if(nonsolid.begin(), nonsolid.end(),
                    [](const SevenZipRow& l) { return !l.packed.empty() && l.packed != "0"; }),
      4);
  const auto plain = read_slt("plain.7z.txt");
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(),
                          [](const SevenZipRow& l) { return l.path == "tree/empty"; }));
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(),
                          [](const SevenZipRow& l) { return l.path == "tree/zero.dat"; }));
}

// The encrypted fixture must fail both in the entry reader and in the member listing, and the
// listing's error must begin with its own fixed prefix.
TEST(SevenZipReader, EncryptedHeaderIsAWordedFailure) {
  const Bytes archive = read_inner_fixture("enc.7z");
  const auto entries = read_7z_entries(archive);
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().text().find("头部已加密"), std::string::npos) << entries.error().text();
  const auto members = list_archive_members(archive);
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().text().starts_with("7z 解析失败（可能已加密）：7z 头部："))
      << members.error().text();
}

// Writes next_offset into bytes 12..19 and next_size into 20..27, low byte first, so an offset of
// 0x0102 puts 0x02 at byte 12 and 0x01 at byte 13. It then recomputes the checksum from byte 12
// into bytes 8..11, so the start header passes its own check and only the values are at fault.
void set_start_header(Bytes& archive, std::uint64_t next_offset, std::uint64_t next_size) {
  for (int i = 0; i < 8; ++i) {
    archive[12 + i] = static_cast<std::uint8_t>(next_offset >> (8 * i));
    archive[20 + i] = static_cast<std::uint8_t>(next_size >> (8 * i));
  }
  const std::uint32_t crc = test::crc_of(archive, 12, 20);
  for (int i = 0; i < 4; ++i) archive[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// Each case damages a copy of the plain fixture and expects its fault text inside a Chinese-worded
// error.
TEST(SevenZipReader, DamagedArchivesNameTheirFault) {
  const Bytes plain = read_inner_fixture("plain.7z");
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string fault;
  };
  // In the last two cases the offset plus the size passes 2^64. For example, (2^64-4)+8 would wrap
  // to 4 in 64-bit arithmetic, yet the reader must still report that the next header runs past the
  // end. The start header case flips a byte without recomputing the checksum.
  const std::vector<Case> cases = {
      {"next header byte", [](Bytes& b) { b[b.size() - 5] ^= 0x40; }, "后续头部校验和不符"},
      {"start header byte", [](Bytes& b) { b[25] ^= 1; }, "起始头部校验和不符"},
      {"major version", [](Bytes& b) { b[6] = 1; }, "不支持的版本 1.4"},
      {"cut in the signature header", [](Bytes& b) { b.resize(20); }, "签名头部被截断"},
      {"cut before the end", [](Bytes& b) { b.resize(b.size() - 1); }, "后续头部超出归档末尾"},
      {"next header size past the end", [](Bytes& b) { set_start_header(b, 0, UINT64_MAX); },
       "后续头部超出归档末尾"},
      {"next header offset past the end", [](Bytes& b) { set_start_header(b, UINT64_MAX - 3, 8); },
       "后续头部超出归档末尾"},
  };
  // Each case starts from a fresh copy so that the damage does not build up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes archive = plain;
    c.damage(archive);
    const auto entries = read_7z_entries(archive);
    ASSERT_FALSE(entries);
    EXPECT_NE(entries.error().text().find(c.fault), std::string::npos) << entries.error().text();
    EXPECT_TRUE(test::worded_in_chinese(entries.error().text())) << entries.error().text();
  }
}

// Each archive declares counts or sizes far beyond the bytes that are present, such as 2^40 files
// in a header of a few bytes. The reader must reject these with a worded fault rather than act on
// the declared amounts.
TEST(SevenZipReader, CraftedHeadersAreCheckedBeforeTheyAreTrusted) {
  const Bytes lzma = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00};
  struct Case {
    std::string name;
    Bytes archive;
    std::string fault;
  };
  // Expected faults are substrings, and some cases match only a short part of the message.
  const std::vector<Case> cases = {
      {"file count beyond the header",
       seven_zip_with_header(cat({{0x01, 0x05}, number(1ULL << 40), {0x00, 0x00}})),
       "文件数超出头部的容量"},
      {"pack stream count beyond the header",
       seven_zip_with_header(cat({{0x01, 0x04, 0x06, 0x00}, number(1ULL << 30), {0x00}})),
       "压缩流数"},
      {"packed stream beyond the archive",
       seven_zip_with_header(
           cat({{0x01, 0x04, 0x06, 0x00, 0x01, 0x09}, number(1ULL << 20), {0x00, 0x00, 0x00}})),
       "压缩流超出归档末尾"},
      {"encoded header over the size limit",
       seven_zip_with_header(encoded_header(lzma, 1, 1ULL << 30), Bytes(1, 0)), "字节的上限"},
      {"encrypted encoded header",
       seven_zip_with_header(encoded_header({0x24, 0x06, 0xF1, 0x07, 0x01, 0x01, 0x00}, 1, 100),
                             Bytes(1, 0)),
       "头部已加密"},
      {"unknown method",
       seven_zip_with_header(encoded_header({0x03, 0x04, 0x01, 0x08}, 1, 100), Bytes(1, 0)),
       "不支持的压缩方法 040108"},
      {"LZMA header cut short", seven_zip_with_header(encoded_header(lzma, 1, 100), Bytes(1, 0)),
       "7z 头部："},
      {"names missing",
       seven_zip_with_header(
           {0x01, 0x05, 0x02, 0x0E, 0x01, 0xC0, 0x11, 0x03, 0x00, 'a', 0x00, 0x00, 0x00}),
       "文件名少于文件数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = read_7z_entries(c.archive);
    ASSERT_FALSE(entries);
    EXPECT_NE(entries.error().text().find(c.fault), std::string::npos) << entries.error().text();
    EXPECT_TRUE(test::worded_in_chinese(entries.error().text())) << entries.error().text();
  }
}

// Wraps one stored header twice: first with its correct CRC, then with the lowest bit of the CRC
// flipped, which must fail on the encoded header checksum.
TEST(SevenZipReader, StoredEncodedHeaderIsDecodedAndItsChecksumChecked) {
  // One empty file "a": empty stream, empty file, its name.
  const Bytes inner = {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x0F, 0x01, 0x80,
                       0x11, 0x05, 0x00, 'a',  0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes copy = {0x01, 0x00};
  const auto good = read_7z_entries(seven_zip_with_header(
      encoded_header(copy, inner.size(), inner.size(), test::crc_of(inner)), inner));
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->entries.size(), 1u);
  EXPECT_EQ(good->entries[0].name, "a");
  EXPECT_FALSE(good->entries[0].is_dir);
  // An empty file must not report a stream.
  EXPECT_FALSE(good->entries[0].has_stream);

  const auto bad = read_7z_entries(seven_zip_with_header(
      encoded_header(copy, inner.size(), inner.size(), test::crc_of(inner) ^ 1), inner));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("编码头部校验和不符"), std::string::npos);
}

// Each case must decode to the expected UTF-8 text, with unpaired surrogates replaced and a valid
// pair joined into one character.
TEST(SevenZipReader, NamesAreUtf16WithUnpairedSurrogatesReplaced) {
  struct Case {
    std::string what;
    std::vector<std::uint16_t> units;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone low", {'a', 0xDC00}, "a\xEF\xBF\xBD"},
      {"high before a letter",
       {0xD800, 'b'},
       "\xEF\xBF\xBD"
       "b"},
      {"two highs then a low", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high at the end", {'c', 0xD800}, "c\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For {'a', 0xDC00} the name bytes become 00, 61 00, 00 DC, then the 00 00 terminator: each
    // unit is stored low byte first.
    Bytes name = {0x00};  // not external
    for (std::uint16_t u : c.units) {
      name.push_back(static_cast<std::uint8_t>(u));
      name.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    name.insert(name.end(), {0x00, 0x00});
    // One empty file: empty stream, empty file, its name.
    Bytes header = {0x01,
                    0x05,
                    0x01,
                    0x0E,
                    0x01,
                    0x80,
                    0x0F,
                    0x01,
                    0x80,
                    0x11,
                    static_cast<std::uint8_t>(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    header.insert(header.end(), {0x00, 0x00});
    const auto entries = read_7z_entries(seven_zip_with_header(header));
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->entries.size(), 1u);
    EXPECT_EQ(entries->entries[0].name, c.name);
  }
}

}  // namespace
}  // namespace tarvok::inner
