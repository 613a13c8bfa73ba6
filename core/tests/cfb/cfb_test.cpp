/*
 * Tests the compound-file reader by building files with the test fixture, opening them through a
 * RandomAccess source, and checking the directory tree, name lookup, stream reads and the refusal
 * of crafted files. Streams are read either from the mini stream or from regular sectors, and
 * large FATs are reached through the DIFAT. Most tests build a valid file with build_cfb and open
 * it once to learn where sectors and entries sit. They then patch bytes at offsets taken from that
 * first Reader and reopen the patched copy. Sector id n starts at file offset (n+1)<<shift,
 * because the header fills the first sector-sized slot.
 */
#include "formats/cfb.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cfb_fixture.hpp"
#include "pe_fixture.hpp"

namespace tarvok::cfb {
namespace {

using test::build_cfb;
using test::CfbOptions;

// Deterministic filler whose seed sets the stream's content. 7*i repeats every 256 bytes, and the
// i>>8 term shifts each following 256-byte block by one, so a sector read from the wrong place
// shows up as different bytes.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Five root children: a 100-byte stream below the mini cutoff, and a 5000-byte stream that fills
// ten 512-byte sectors. Then an empty stream, a storage holding a 300-byte stream with clsid byte
// 0 set to 0xAB, and a name whose first code unit is 0x05.
std::vector<test::CfbNode> sample_tree() {
  auto sub = test::storage("Sub", {test::stream("inner", pattern(300, 9))});
  sub.clsid[0] = 0xAB;
  return {test::stream("small", pattern(100, 1)), test::stream("big", pattern(5000, 2)),
          test::stream("empty", {}), sub, test::stream("\x05SummaryInformation", pattern(64, 3))};
}

// File offset of sector id at a given shift; for example shift 9 and id 3 give (3+1)<<9 = 2048.
std::size_t sector_of(std::uint16_t shift, std::uint32_t id) {
  return std::size_t{id + 1} << shift;
}

TEST(CfbReader, ReadsTreeStreamsAndClsidsAtBothSectorSizes) {
  // Shift 9 gives 512-byte sectors and shift 12 gives 4096-byte sectors.
  for (std::uint16_t shift : {9, 12}) {
    SCOPED_TRACE(shift);
    Bytes file = build_cfb(sample_tree(), {.sector_shift = shift});
    ViewSource src(file);
    auto r = Reader::open(src);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->sector_size(), 1u << shift);

    std::vector<std::string> names;
    // children(0) lists the root's members as the reader orders them, and each name is converted
    // to UTF-8.
    for (auto c : r->children(0)) names.push_back(r->entries()[c].name_text());
    // Directory order: shorter names first, then by upper-cased code units.
    EXPECT_EQ(names,
              (std::vector<std::string>{"big", "Sub", "empty", "small", "\x05SummaryInformation"}));

    auto big = r->find("/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(*r->read_stream(*big), pattern(5000, 2));
    EXPECT_EQ(*r->read_stream(*r->find("/small")), pattern(100, 1));
    EXPECT_EQ(*r->read_stream(*r->find("/Sub/inner")), pattern(300, 9));
    // Names are looked up as stored, as the package digest takes them.
    EXPECT_FALSE(r->find("/SMALL"));
    // Case is kept in every path component, not only the last.
    EXPECT_FALSE(r->find("/sub/inner"));
    // An empty stream reads back as an empty result, not as an error.
    EXPECT_TRUE(r->read_stream(*r->find("/empty"))->empty());
    EXPECT_EQ(r->entries()[*r->find("/Sub")].clsid[0], 0xAB);
    EXPECT_FALSE(r->find("/missing"));
    // A path cannot step through a stream.
    EXPECT_FALSE(r->find("/small/inner"));
    // Reading a storage as a stream is refused.
    auto not_stream = r->read_stream(*r->find("/Sub"));
    ASSERT_FALSE(not_stream);
  }
}

TEST(CfbReader, CutoffDecidesBetweenMiniStreamAndSectors) {
  // A size equal to the cutoff goes to regular sectors, while one byte less is stored in the mini
  // stream, rounded up to whole 64-byte mini sectors.
  Bytes file =
      build_cfb({test::stream("at", pattern(4096, 4)), test::stream("below", pattern(4095, 5))});
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mini_stream().size(), 4096u);  // only "below", in 64 mini sectors
  EXPECT_EQ(*r->read_stream(*r->find("/at")), pattern(4096, 4));
  EXPECT_EQ(*r->read_stream(*r->find("/below")), pattern(4095, 5));
}

TEST(CfbReader, FollowsDifatSectorsOfLargeFiles) {
  // 110 FAT sectors of 128 entries: the last one is listed in a DIFAT sector.
  Bytes data = pattern(110 * 128 * 512 - 40 * 512, 6);
  Bytes file = build_cfb({test::stream("data", data)});
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  // One 512-byte DIFAT sector is enough to list the FAT sectors left over.
  EXPECT_EQ(r->difat_sectors().size(), 1u);
  EXPECT_GT(r->fat_sectors().size(), 109u);
  EXPECT_EQ(*r->read_stream(*r->find("/data")), data);
}

// Remembers the largest single read.
class LargestRead final : public RandomAccess {
 public:
  // Wraps a ViewSource over the same bytes and reports their size unchanged.
  explicit LargestRead(ByteView data) : inner_(data), size_(data.size()) {}
  std::uint64_t size() const override { return size_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The size is recorded before delegating, so every read the reader issues is counted,
    // including ones that fail.
    largest = std::max<std::size_t>(largest, out.size());
    return inner_.read_at(offset, out);
  }
  // Mutable because read_at is const; the test inspects it after open.
  mutable std::size_t largest = 0;

 private:
  ViewSource inner_;
  std::uint64_t size_;
};

TEST(CfbReader, ReadsALargeFatARunAtATime) {
  // 200 consecutive FAT sectors (100 KiB of FAT): converted as they are read, never held twice.
  Bytes data = pattern(200 * 128 * 512 - 300 * 512, 8);
  Bytes file = build_cfb({test::stream("data", data)});
  LargestRead src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->fat_sectors().size(), 200u);
  // 200 FAT sectors of 512 bytes are 100 KiB, so the FAT must be fetched in reads of at most 64
  // KiB instead of one read of the whole table.
  EXPECT_LE(src.largest, 64u * 1024);
  // The table is the file's, sector by sector.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t sector : r->fat_sectors()) {
    for (std::size_t i = 0; i < 128; ++i) {
      // Entry i of each listed FAT sector, in the order the sectors are listed, at a 512-byte
      // layout.
      expected.push_back(test::get_u32(file, sector_of(9, sector) + 4 * i));
    }
  }
  EXPECT_EQ(r->fat(), expected);
  EXPECT_EQ(*r->read_stream(*r->find("/data")), data);
}

TEST(CfbNames, OrderAndEncoding) {
  // Builds a name as stored in a directory entry: each UTF-16 code unit low byte first, then a
  // two-byte zero terminator.
  auto name = [](std::u16string s) {
    Bytes b;
    for (char16_t c : s) {
      b.push_back(static_cast<std::uint8_t>(c));
      b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    return b;
  };
  // A shorter name sorts first whatever its letters.
  EXPECT_LT(compare_names(name(u"AB"), name(u"ABC")), 0);
  // At equal length, names compare upper-cased, so "b" (as B) sorts after "A".
  EXPECT_GT(compare_names(name(u"b"), name(u"A")), 0);
  EXPECT_EQ(compare_names(name(u"abc"), name(u"ABC")), 0);
  // Upper-casing covers non-ASCII letters as well.
  EXPECT_EQ(compare_names(name(u"\u00e9t\u00e9"), name(u"\u00c9T\u00c9")), 0);
  // encode_name turns UTF-8 into the stored form and keeps control characters such as 0x05.
  EXPECT_EQ(encode_name("\x05"
                        "DigitalSignature"),
            name(u"\u0005DigitalSignature"));
  // A three-byte UTF-8 sequence becomes one UTF-16 code unit.
  EXPECT_EQ(encode_name("\xe4\xbd\xa0"), name(u"\u4f60"));
  DirEntry e;
  // The u"" literal holds U+1F600 as a surrogate pair; name_text joins the pair into one four-byte
  // UTF-8 sequence.
  e.name = name(u"\u4f60\U0001F600");
  EXPECT_EQ(e.name_text(), "\xe4\xbd\xa0\xf0\x9f\x98\x80");
}

// A valid file, then one field changed; every crafted file must fail with its own text and
// neither hang nor take memory beyond the file's size.
struct Mutation {
  const char* what;
  // Gets the copy to patch and the Reader opened on the unmodified file, which gives the sector
  // ids and entry indexes to aim at.
  std::function<void(Bytes&, const Reader&)> apply;
  const char* error;  // substring of the open's (or, with read, the stream read's) error
  // When set, open must succeed and at least one stream read must fail with the error text.
  bool on_read = false;
};

void put32(Bytes& f, std::size_t at, std::uint32_t v) {
  store_u32(&f[at], v);
}

void put16(Bytes& f, std::size_t at, std::uint16_t v) {
  store_u16(&f[at], v);
}

// File offset of the FAT entry for sector id at 512-byte sectors, with 128 entries per FAT sector;
// for example id 130 is entry 2 of the second listed FAT sector.
std::size_t fat_entry(const Reader& r, std::uint32_t id) {
  return sector_of(9, r.fat_sectors()[id / 128]) + 4 * (id % 128);
}

// File offset of directory entry index at 512-byte sectors, with four 128-byte entries per sector;
// for example index 5 is at byte 128 of the second directory sector.
std::size_t dir_entry(const Reader& r, std::uint32_t index) {
  return sector_of(9, r.directory_sectors()[index / 4]) + 128 * (index % 4);
}

TEST(CfbReader, RefusesCraftedFiles) {
  // Header offsets used: 7 magic, 26 major version, 28 byte order, 30 sector shift, 32 mini shift,
  // 40 directory sector count, 44 FAT count, 48 first directory sector, 56 cutoff, 64 mini FAT
  // count, 68/72 first DIFAT sector and count, and 76 onward the header's FAT ids. Entry offsets:
  // 0 name, 64 name length, 66 type, 68/72 siblings, 76 child, 116 start, 120/124 size halves.
  const std::vector<Mutation> cases = {
      {"short", [](Bytes& f, const Reader&) { f.resize(511); }, "不是 OLE2/CFB 复合文件"},
      {"magic", [](Bytes& f, const Reader&) { f[7] = 0; }, "不是 OLE2/CFB 复合文件"},
      {"shift", [](Bytes& f, const Reader&) { f[30] = 21; },
       "非法的 CFB 扇区参数: shift=21 mini=6"},
      {"mini shift", [](Bytes& f, const Reader&) { f[32] = 7; },
       "非法的 CFB 扇区参数: shift=9 mini=7"},
      {"fat id marker", [](Bytes& f, const Reader&) { put32(f, 76, kEndOfChain); },
       "FAT 扇区号非法: 0xfffffffe"},
      {"fat sector past end", [](Bytes& f, const Reader&) { put32(f, 76, 5000); },
       "扇区 5000 越界"},
      {"fat sector twice",
       [](Bytes& f, const Reader& r) {
         // The FAT count is raised far above what the header slots hold.
         put32(f, 44, 0xFFFFFFFF);
         // Every one of the 109 header slots names the same FAT sector.
         for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, r.fat_sectors()[0]);
       },
       "FAT 扇区"},
      {"difat cycle",
       [](Bytes& f, const Reader& r) {
         // The DIFAT chain starts at the directory's first sector, with an all-ones count.
         put32(f, 68, r.directory_sectors()[0]);
         put32(f, 72, 0xFFFFFFFF);
         // The last four bytes of a 512-byte DIFAT sector link to the next one; here the link
         // points back to the same sector.
         put32(f, sector_of(9, r.directory_sectors()[0]) + 508, r.directory_sectors()[0]);
       },
       "DIFAT 扇区"},
      {"directory chain cycle",
       [](Bytes& f, const Reader& r) {
         auto d = r.directory_sectors()[0];
         // The directory sector's FAT entry names itself, so following the chain never reaches an
         // end mark.
         put32(f, fat_entry(r, d), d);
       },
       "目录 扇区链有环"},
      {"directory past end", [](Bytes& f, const Reader&) { put32(f, 48, 900); },
       "目录 扇区 900 越界"},
      {"directory next past end",
       [](Bytes& f, const Reader& r) {
         // 0xFFFFFFF0 is no end mark and lies past the file; the error prints it in decimal.
         put32(f, fat_entry(r, r.directory_sectors()[0]), 0xFFFFFFF0);
       },
       "目录 扇区 4294967280 越界"},
      {"name length", [](Bytes& f, const Reader& r) { f[dir_entry(r, 1) + 64] = 66; },
       "目录项名字长度非法: 66"},
      {"root type", [](Bytes& f, const Reader& r) { f[dir_entry(r, 0) + 66] = 1; },
       "root 目录项类型不是 5 (实际 1)"},
      {"sibling loop", [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, 2) + 72, 1); },
       "目录树有环"},
      {"storage holds root",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/Sub")) + 76, 0); },
       "目录树有环"},
      // Lies that a reader of ours would take one way and others another: the digest would
      // vouch for bytes other than what they read.
      {"stream longer than chain",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/big")) + 120, 6000); },
       "流 big 数据不完整: 期望 6000 字节，实际 5120"},
      {"mini stream longer than its chain",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/small")) + 120, 200); },
       "流 small 数据不完整: 期望 200 字节，实际 128"},
      {"root's child of type 0",
       [](Bytes& f, const Reader& r) { f[dir_entry(r, r.entries()[0].child) + 66] = 0; },
       "却挂在目录树里"},
      {"linked entry with a name length of 0",
       [](Bytes& f, const Reader& r) { put16(f, dir_entry(r, *r.find("/Sub")) + 64, 0); },
       "却挂在目录树里"},
      {"linked entry of an unknown type",
       [](Bytes& f, const Reader& r) { f[dir_entry(r, *r.find("/big")) + 66] = 3; }, "类型非法: 3"},
      {"second root in the tree",
       [](Bytes& f, const Reader& r) { f[dir_entry(r, *r.find("/Sub")) + 66] = 5; }, "类型非法: 5"},
      {"name without its terminating zero",
       [](Bytes& f, const Reader& r) { put16(f, dir_entry(r, *r.find("/big")) + 64, 6); },
       "的名字不以 UTF-16 的 0 结尾"},
      {"name of odd length",
       [](Bytes& f, const Reader& r) { put16(f, dir_entry(r, *r.find("/big")) + 64, 7); },
       "的名字不以 UTF-16 的 0 结尾"},
      {"link past the directory",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/big")) + 68, 1000); },
       "链接到不存在的目录项 1000"},
      {"stream with a child",
       [](Bytes& f, const Reader& r) {
         // A stream gets a child link to an entry that exists.
         put32(f, dir_entry(r, *r.find("/small")) + 76, *r.find("/Sub/inner"));
       },
       "流 small 带有子目录项链接"},
      {"root with a sibling",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, 0) + 72, *r.find("/big")); },
       "root 目录项不能有兄弟链接"},
      {"root's child past the directory",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, 0) + 76, 77); },
       "链接到不存在的目录项 77"},
      {"stream size a marker",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/big")) + 120, 0xFFFFFFFF); },
       "流 big 大小非法: 0xffffffff"},
      {"stream size 2^64-1",
       [](Bytes& f, const Reader& r) {
         // Both halves are set, so the 64-bit size is all ones.
         put32(f, dir_entry(r, *r.find("/small")) + 120, 0xFFFFFFFF);
         put32(f, dir_entry(r, *r.find("/small")) + 124, 0xFFFFFFFF);
       },
       "流 small 大小非法: 0xffffffff"},
      {"stream start end-of-chain",
       [](Bytes& f, const Reader& r) {
         // A 5000-byte stream cannot start at end-of-chain.
         put32(f, dir_entry(r, *r.find("/big")) + 116, kEndOfChain);
       },
       "流 big 起始扇区非法: 0xfffffffe"},
      {"mini stream start a marker",
       [](Bytes& f, const Reader& r) {
         // A start id from the reserved marker range is refused for a mini stream too.
         put32(f, dir_entry(r, *r.find("/small")) + 116, 0xFFFFFFFA);
       },
       "流 small 起始扇区非法: 0xfffffffa"},
      {"root not named Root Entry", [](Bytes& f, const Reader& r) { f[dir_entry(r, 0)] = 'S'; },
       "root 目录项的名字不是 Root Entry"},
      {"zero inside a name",
       [](Bytes& f, const Reader& r) { put16(f, dir_entry(r, *r.find("/big")) + 2, 0); },
       "的名字含有非法字符 0x0000"},
      {"path separator inside a name",
       [](Bytes& f, const Reader& r) { put16(f, dir_entry(r, *r.find("/big")) + 2, '/'); },
       "的名字含有非法字符 0x002f"},
      {"storage with a size",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/Sub")) + 120, 0xFF00); },
       "存储 Sub 的大小不是 0"},
      {"empty stream starting at a sector in use",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/empty")) + 116, 5); },
       "流 empty 起始扇区非法: 0x00000005"},
      {"empty stream starting at a free mark",
       [](Bytes& f, const Reader& r) {
         // Together with the previous case, an empty stream may name neither a sector in use nor
         // the free mark as its start.
         put32(f, dir_entry(r, *r.find("/empty")) + 116, kFreeSector);
       },
       "流 empty 起始扇区非法: 0xffffffff"},
      {"DIFAT count beyond its chain", [](Bytes& f, const Reader&) { put32(f, 72, 1); },
       "DIFAT 扇区数与扇区链不符: 头部 1，实际 0"},
      {"mini FAT count beyond its chain", [](Bytes& f, const Reader&) { put32(f, 64, 2); },
       "miniFAT 扇区数与扇区链不符: 头部 2，实际 1"},
      // Header constants that standard readers hold the file to.
      {"byte order", [](Bytes& f, const Reader&) { put16(f, 28, 0xFEFF); },
       "CFB 字节序标记非法: 0xfeff"},
      {"major version 2", [](Bytes& f, const Reader&) { put16(f, 26, 2); }, "CFB 主版本号非法: 2"},
      {"version 4 with 512-byte sectors", [](Bytes& f, const Reader&) { put16(f, 26, 4); },
       "CFB 扇区大小与版本不符: 版本 4 shift=9"},
      {"version 3 with 4096-byte sectors", [](Bytes& f, const Reader&) { put16(f, 30, 12); },
       "CFB 扇区大小与版本不符: 版本 3 shift=12"},
      {"directory sector count in version 3", [](Bytes& f, const Reader&) { put32(f, 40, 1); },
       "CFB 版本 3 的目录扇区数必须为 0 (实际 1)"},
      {"cutoff below 4096", [](Bytes& f, const Reader&) { put32(f, 56, 4095); },
       "CFB mini 流分界值非法: 4095"},
      {"cutoff 0", [](Bytes& f, const Reader&) { put32(f, 56, 0); }, "CFB mini 流分界值非法: 0"},
      // Tables that disagree with the directory: the editor would allocate over a live stream.
      {"stream chain cycle",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // big's second sector links back to its first.
         put32(f, fat_entry(r, s + 1), s);
       },
       "流 big 扇区链有环（扇区"},
      {"mini chain cycle",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/small")].start;
         auto ms = r.mini_fat_sectors()[0];
         // Mini FAT entries are 4 bytes each in the first mini FAT sector; small's first entry is
         // made to name itself.
         put32(f, sector_of(9, ms) + 4 * s, s);
       },
       "流 small 扇区链有环（扇区"},
      {"mini sector outside mini stream",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/small")) + 116, 60); },
       "流 small 扇区 60 越界"},
      {"mini sector outside mini FAT",
       [](Bytes& f, const Reader& r) { put32(f, dir_entry(r, *r.find("/small")) + 116, 200); },
       "流 small 扇区 200 超出 miniFAT"},
      {"last sector of a stream free in the FAT",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // big fills ten consecutive sectors start..start+9, so this frees the FAT entry of its
         // last sector.
         put32(f, fat_entry(r, s + 9), kFreeSector);
       },
       "流 big 扇区"},
      {"last mini sector of a stream free in the mini FAT",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/small")].start;
         // The 100 bytes of small fill two mini sectors, and the second one's entry is marked
         // free.
         put32(f, sector_of(9, r.mini_fat_sectors()[0]) + 4 * (s + 1), kFreeSector);
       },
       "在 miniFAT 里标为空闲"},
      {"directory end free in the FAT",
       [](Bytes& f, const Reader& r) {
         // The directory chain's last link becomes free instead of end-of-chain.
         put32(f, fat_entry(r, r.directory_sectors().back()), kFreeSector);
       },
       "目录 扇区"},
      {"stream ends in a FAT mark",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // The last link holds the mark that flags FAT sectors.
         put32(f, fat_entry(r, s + 9), kFatSector);
       },
       "在 FAT 里标为 0xfffffffd"},
      {"stream runs into the directory",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // big's last link leads into the directory chain, so the two chains share sectors.
         put32(f, fat_entry(r, s + 9), r.directory_sectors()[0]);
       },
       "流 big 与 目录 共用扇区"},
      {"stream runs into a FAT sector",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // big's last link leads into a FAT sector.
         put32(f, fat_entry(r, s + 9), r.fat_sectors()[0]);
       },
       "流 big 与 分配表 共用扇区"},
      {"two streams share their mini sectors",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/small")].start;
         // The inner stream, also mini-stored, is made to start at small's first mini sector.
         put32(f, dir_entry(r, *r.find("/Sub/inner")) + 116, s);
       },
       "共用扇区"},
      {"stream runs past the file",
       [](Bytes& f, const Reader& r) {
         auto s = r.entries()[*r.find("/big")].start;
         // big's last link names sector 120, which lies past the end of this file.
         put32(f, fat_entry(r, s + 9), 120);
       },
       "流 big 扇区 120 越界"},
  };
  // The offset helpers assume 512-byte sectors, so the file uses the builder's defaults.
  const Bytes valid = build_cfb(sample_tree());
  ViewSource valid_src(valid);
  auto base = Reader::open(valid_src);
  ASSERT_TRUE(base) << base.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = valid;
    // base stays usable because it views valid, not the patched copy.
    c.apply(f, *base);
    ViewSource src(f);
    auto r = Reader::open(src);
    std::string error;
    if (c.on_read) {
      ASSERT_TRUE(r) << r.error().text();
      bool read_all = true;
      for (std::uint32_t i = 0; i < r->entries().size(); ++i) {
        if (r->entries()[i].type != kStream) continue;
        auto s = r->read_stream(i);
        if (!s) {
          error = s.error().text();
          read_all = false;
        }
      }
      // At least one stream read must fail; error keeps the text of the last one that failed.
      ASSERT_FALSE(read_all);
    } else {
      EXPECT_FALSE(r);
      // An open that wrongly succeeds is already a failure, so the text check is skipped.
      if (r) continue;
      error = r.error().text();
    }
    // Only a substring has to match, so an expected text can leave out the sector numbers or the
    // rest of a value that the message adds.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Writers that put stream sectors last leave a file whose last sector a cut can reach. Bytes of
// a stream past the end of the file are missing, as after a short chain; a cut in the padding
// after every stream's last byte takes nothing that is read.
TEST(CfbReader, ACutInsideTheLastSectorIsMissingDataUnlessOnlyPaddingGoes) {
  for (std::uint16_t shift : {9, 12}) {
    const Bytes built = build_cfb(sample_tree(), {.sector_shift = shift});
    ViewSource built_src(built);
    auto base = Reader::open(built_src);
    ASSERT_TRUE(base) << base.error().text();
    const std::uint32_t ss = base->sector_size();
    const auto big = *base->find("/big");
    // The ids of big's sectors in chain order, with no length limit.
    auto chain = base->chain_sectors(base->entries()[big].start, std::nullopt, "big");
    ASSERT_TRUE(chain) << chain.error().text();
    // 5000 bytes leave this much padding in the stream's last sector.
    const std::uint32_t padding = ss - 5000 % ss;
    // The root's size is the mini stream's length; this is the tail of its last regular sector
    // past that size, and the outer modulo makes it 0 when the size fills the sector exactly.
    const std::uint32_t mini_padding = (ss - base->entries()[0].size % ss) % ss;
    // The mini stream pads after its last small stream's last byte as well, up to the root's
    // size: a cut there takes nothing a stream holds either.
    std::uint64_t used_end = 0;
    for (const DirEntry& e : base->entries()) {
      // Skips empty streams, streams stored in regular sectors, storages and the root.
      if (e.type != kStream || e.size == 0 || e.size >= base->mini_stream_cutoff()) continue;
      std::uint32_t id = e.start;
      // Walks the mini FAT to the stream's last mini sector; small has 100 bytes, so it takes one
      // step and leaves 36.
      for (std::uint32_t left = e.size; left > kMiniSectorSize; left -= kMiniSectorSize) {
        id = base->mini_fat()[id];
      }
      used_end = std::max<std::uint64_t>(
          used_end, std::uint64_t{id} * kMiniSectorSize + (e.size - 1) % kMiniSectorSize + 1);
    }
    const auto mini_sectors = base->mini_stream_sectors();
    // Bytes of the mini stream's sectors after the last byte any small stream uses, including the
    // tail past the root's size.
    const auto own_padding =
        static_cast<std::uint32_t>(mini_sectors.size() * std::uint64_t{ss} - used_end);
    // Keeps the mini-stream cut cases below distinct and ordered.
    ASSERT_GT(own_padding, mini_padding + 1);
    struct Case {
      const char* what;
      std::uint32_t sector;
      std::uint32_t cut;
      bool refused;
    };
    const std::vector<Case> cases = {
        {"first sector, 1 byte", chain->front(), 1, true},
        {"first sector, 7 bytes", chain->front(), 7, true},
        {"first sector, 100 bytes", chain->front(), 100, true},
        {"first sector, all but one byte", chain->front(), ss - 1, true},
        {"mini stream, one byte past its sector's padding", mini_sectors.back(), mini_padding + 1,
         false},
        {"mini stream, all of its padding", mini_sectors.back(), own_padding, false},
        {"mini stream, one byte of a small stream", mini_sectors.back(), own_padding + 1, true},
        {"last sector, 1 byte of padding", chain->back(), 1, false},
        {"last sector, all of the padding", chain->back(), padding, false},
        {"last sector, one byte past the padding", chain->back(), padding + 1, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", shift, c.what));
      // Makes the chosen sector the file's last, so that cutting bytes off the end reaches into
      // it.
      Bytes file = test::with_sector_moved_to_end(built, c.sector);
      {
        ViewSource whole(file);
        auto r = Reader::open(whole);
        ASSERT_TRUE(r) << r.error().text();
        // The move alone must leave the file readable and big unchanged.
        ASSERT_EQ(*r->read_stream(*r->find("/big")), pattern(5000, 2));
      }
      file.resize(file.size() - c.cut);
      ViewSource src(file);
      auto r = Reader::open(src);
      std::string error;
      if (!r) {
        error = r.error().text();
      } else {
        // Reads big and the two mini-stored streams that have data, stopping at the first failed
        // read.
        for (const char* name : {"/big", "/small", "/Sub/inner"}) {
          auto read = r->read_stream(*r->find(name));
          if (!read) {
            error = read.error().text();
            break;
          }
          if (!c.refused) {
            // A cut that only takes padding must leave every byte read identical to the uncut
            // file.
            EXPECT_EQ(*read, *base->read_stream(*base->find(name))) << name;
          }
        }
      }
      if (c.refused) {
        // A refused case must fail as missing data, not with some other error.
        EXPECT_NE(error.find("数据不完整"), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, "");
      }
    }
  }
}

// Readers by name take one of two equal names, each its own, and the digest orders them by its
// own tie-break: one storage may not hold the same UTF-16 name twice. Names equal only when
// upper-cased, and one name in two storages, are different entries to every reader.
TEST(CfbReader, OneStorageHoldsEachNameOnce) {
  // The root holds "small" and "inner" besides Sub, so "inner" under the root and in Sub are
  // different entries. a is stored in the mini stream and b in regular sectors.
  const auto tree = [](std::string a, std::string b) {
    return std::vector<test::CfbNode>{
        test::stream("small", pattern(100, 1)),
        test::storage("Sub", {test::stream(a, pattern(300, 9)), test::stream(b, pattern(5000, 2))}),
        test::stream("inner", pattern(64, 3))};
  };
  // The builder refuses nothing; equal names are written as given.
  struct Case {
    const char* what;
    std::string a, b;
    const char* error;  // empty: the file opens and both streams read back
  };
  const Case cases[] = {
      {"same name", "inner", "inner", "存储 Sub 里有两个同名的目录项 inner"},
      {"same non-ASCII name", "\xe4\xbd\xa0", "\xe4\xbd\xa0",
       "存储 Sub 里有两个同名的目录项 \xe4\xbd\xa0"},
      {"names that differ by case", "inner", "INNER", ""},
      {"accented names that differ by case", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", ""},
  };
  for (const Case& c : cases) {
    for (std::uint16_t shift : {9, 12}) {
      SCOPED_TRACE(fmt::format("{} {}", c.what, shift));
      const Bytes file = build_cfb(tree(c.a, c.b), {.sector_shift = shift});
      ViewSource src(file);
      auto r = Reader::open(src);
      // An empty expected text means the file must open.
      if (*c.error != 0) {
        ASSERT_FALSE(r);
        // rfind from position 0 requires the message to start with the expected text.
        EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      const auto& members = r->children(*r->find("/Sub"));
      ASSERT_EQ(members.size(), 2u);
      // Compared as a set because names equal after upper-casing tie in the order, so either
      // member may come first.
      std::set<Bytes> read;
      for (std::uint32_t m : members) read.insert(r->read_stream(m).value());
      EXPECT_EQ(read, (std::set<Bytes>{pattern(300, 9), pattern(5000, 2)}));
    }
  }
}

// Version 4 sizes are 64-bit: a high half we cannot follow is refused, while version-3 writers
// that left it unset are read by the low half, as other readers do.
TEST(CfbReader, HighHalfOfASizeCountsInVersion4Only) {
  for (std::uint16_t shift : {9, 12}) {
    SCOPED_TRACE(shift);
    Bytes file = build_cfb(sample_tree(), {.sector_shift = shift});
    ViewSource src(file);
    auto base = Reader::open(src);
    ASSERT_TRUE(base) << base.error().text();
    const std::uint32_t big = *base->find("/big");
    // Directory entries per sector are sector_size/128, four at shift 9 and 32 at shift 12, so the
    // offset is computed for the shift in use.
    const std::size_t at =
        sector_of(shift, base->directory_sectors()[big / (base->sector_size() / 128)]) +
        128 * (big % (base->sector_size() / 128));
    // Setting the high half to 1 makes the size 0x100001388, since 5000 is 0x1388.
    put32(file, at + 124, 1);
    ViewSource changed(file);
    auto r = Reader::open(changed);
    // The header cases tie shift 9 to version 3, where the high half is ignored, and shift 12 to
    // version 4, where it counts.
    if (shift == 9) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r->read_stream(big), pattern(5000, 2));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("流 big 大小非法: 0x100001388"), std::string::npos)
          << r.error().text();
    }
  }
}

}  // namespace
}  // namespace tarvok::cfb
