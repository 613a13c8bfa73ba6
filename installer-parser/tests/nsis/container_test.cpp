#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounded_child.hpp"
#include "nsis/container.hpp"
#include "nsis/errors.hpp"
#include "nsis/file_data.hpp"
#include "nsis_builder.hpp"

namespace tarvok::nsis {
namespace {

using test::NsisFileBuilder;
using test::NsisPack;
using test::NsisScriptBuilder;

constexpr std::uint64_t kBudget = 64u << 20;
constexpr std::size_t kOverlay = 0x400;  // where the builder's overlay starts

std::string error_of(const Result<NsisArchive>& r) {
  return r ? std::string("opened") : r.error().text();
}

// A small NSIS 2 script extracting one file.
Bytes small_header() {
  NsisScriptBuilder script;
  const auto name = script.add_text("app.exe");
  script.entry(20, {0, name, 0, 0, 0, 0});
  return script.build_common();
}

NsisFileBuilder installer(NsisPack pack, bool solid) {
  NsisFileBuilder b;
  b.pack = pack;
  b.solid = solid;
  b.header = small_header();
  b.add_file(as_bytes("hello, installer"));
  return b;
}

TEST(NsisContainer, BrokenContainersEndInTheirOwnText) {
  struct Case {
    std::string name;
    Bytes file;
    std::string text;
  };
  std::vector<Case> cases;
  auto built = [](auto&& change) {
    NsisFileBuilder b = installer(NsisPack::Lzma, false);
    change(b);
    return b.build();
  };
  {
    Bytes pe = built([](NsisFileBuilder& b) { b.optional_magic = 0x20B; });
    cases.push_back({"PE32+", pe, "not a PE32 file (optional header magic: 0x020B)"});
  }
  {
    Bytes pe = built([](NsisFileBuilder&) {});
    pe[0] = 'X';
    cases.push_back({"not PE", pe, "PE parsing error: missing MZ signature"});
    pe.resize(kOverlay);
    pe[0] = 'M';
    cases.push_back({"no overlay", pe, "no PE overlay found after the last section"});
  }
  cases.push_back({"flags 16", built([](NsisFileBuilder& b) { b.flags = 16; }),
                   "no usable NSIS signature found in the PE overlay"});
  cases.push_back({"signature", built([](NsisFileBuilder& b) { b.signature = 0xDEADBEEE; }),
                   "no usable NSIS signature found in the PE overlay"});
  cases.push_back({"header length 0", built([](NsisFileBuilder& b) { b.header_length = 0; }),
                   "no usable NSIS signature found in the PE overlay"});
  {
    Bytes only_first = built([](NsisFileBuilder&) {});
    only_first.resize(kOverlay + 28);
    cases.push_back({"nothing after", only_first,
                     "data after FirstHeader: expected at least 29 bytes, got 28"});
    only_first.resize(kOverlay + 30, 0);
    cases.push_back({"short word", only_first, "length prefix: expected at least 4 bytes, got 2"});
  }
  cases.push_back({"short header", built([](NsisFileBuilder& b) {
                     b.pack = NsisPack::None;
                     b.header.resize(40);
                   }),
                   "CommonHeader: expected at least 68 bytes, got 40"});
  cases.push_back({"entries beyond", built([](NsisFileBuilder& b) {
                     b.header[4 + 2 * 8] = 0x00;
                     b.header[4 + 2 * 8 + 1] = 0x10;  // Entries at 0x1000
                   }),
                   "block Entries: offset 0x00001000 is out of range"});
  cases.push_back({"strings before entries", built([](NsisFileBuilder& b) {
                     b.header[4 + 3 * 8] = 0x10;  // Strings at 0x10, before the entries
                   }),
                   "block Strings: offset 0x00000010 is out of range"});
  {
    Bytes garbage = built([](NsisFileBuilder&) {});
    garbage.resize(kOverlay + 28);
    const Bytes tail = {0x10, 0,    0,    0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    garbage.insert(garbage.end(), tail.begin(), tail.end());
    cases.push_back({"no method", garbage, "none of the supported compression methods succeeded"});
  }
  cases.push_back({"solid, two bytes", built([](NsisFileBuilder& b) {
                     b.solid = true;
                     b.solid_length_prefix = false;
                     b.header = to_bytes("ab");
                     b.blocks.clear();
                   }),
                   "solid stream length prefix: expected at least 4 bytes, got 2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(open_nsis(c.file, kBudget)), c.text);
  }
}

TEST(NsisContainer, FirstHeaderReadingAndTheTwoSearchPasses) {
  Bytes raw(28, 0);
  EXPECT_EQ(read_first_header(Bytes(27, 0)).error().text(),
            "FirstHeader: expected at least 28 bytes, got 27");
  EXPECT_EQ(read_first_header(raw).error().text(),
            "bad magic: expected 0xDEADBEEF, got 0x00000000");
  raw = NsisFileBuilder{}.build();
  raw.erase(raw.begin(), raw.begin() + kOverlay);
  raw.resize(28);
  raw[0] = 16;
  EXPECT_EQ(read_first_header(raw).error().text(), "invalid FirstHeader flags: 0x00000010");
  raw[12] = 'x';
  EXPECT_EQ(read_first_header(raw).error().text(),
            "no usable NSIS signature found in the PE overlay");
  EXPECT_EQ(read_block_header(Bytes(7, 0)).error().text(),
            "BlockHeader: expected at least 8 bytes, got 7");

  // Read through windows of 1 MiB and of 1 KiB: the first window holds the places 0 to 996, so
  // 996 and 997 lie on either side of its seam.
  for (const std::size_t window : {std::size_t{1} << 20, std::size_t{1024}}) {
    for (std::uint32_t at : {1000u, 1024u, 1u, 37u, 996u, 997u, 2000u}) {
      SCOPED_TRACE(testing::Message() << window << " " << at);
      NsisFileBuilder b = installer(NsisPack::Deflate, false);
      b.first_header_at = at;
      b.signature = 0xDEADBEED;
      Bytes file = b.build();
      // Before it: the signature's top byte everywhere, and a header refused for its flags.
      std::fill(file.begin() + kOverlay, file.begin() + kOverlay + at, 0xDE);
      if (at > 28) {
        std::copy_n(file.begin() + kOverlay + at, 28, file.begin() + kOverlay + 1);
        file[kOverlay + 1] = 16;
      }
      const ViewSource source(file);
      ReadWindow read(source, window);
      auto archive = open_nsis(read, kBudget);
      ASSERT_TRUE(archive) << error_of(archive);
      EXPECT_EQ(archive->first_header_offset, kOverlay + at);
    }
  }
  // A header-shaped decoy at 100 loses against the one on the 512-byte grid.
  NsisFileBuilder b = installer(NsisPack::Deflate, false);
  b.first_header_at = 1024;
  Bytes file = b.build();
  std::copy(file.begin() + kOverlay + 1024, file.begin() + kOverlay + 1024 + 28,
            file.begin() + kOverlay + 100);
  auto archive = open_nsis(file, kBudget);
  ASSERT_TRUE(archive) << error_of(archive);
  EXPECT_EQ(archive->first_header_offset, kOverlay + 1024);
}

// The header is decoded up to its declared length and never past a fixed limit, whatever the
// budget; one that declares more than the limit is refused.
TEST(NsisContainer, HeaderHasAFixedLimit) {
  Bytes at_limit_header = small_header();
  at_limit_header.resize(kMaxHeaderLength, 0);
  NsisFileBuilder b = installer(NsisPack::Deflate, false);
  b.header = at_limit_header;
  const auto at_limit = open_nsis(b.build(), 1000);  // a budget far below the header
  ASSERT_TRUE(at_limit) << error_of(at_limit);
  EXPECT_EQ(at_limit->header.size(), kMaxHeaderLength);
  EXPECT_NE(at_limit->flavour, NsisFlavour::Nsis1);

  for (const NsisPack pack : {NsisPack::Deflate, NsisPack::None}) {
    for (const bool solid : {false, true}) {
      if (solid && pack == NsisPack::None) continue;
      NsisFileBuilder over = installer(pack, solid);
      over.header_length = static_cast<std::int32_t>(kMaxHeaderLength + 1);
      EXPECT_EQ(error_of(open_nsis(over.build(), kBudget)),
                "the installer header declares 67108865 bytes, more than the limit of 64 MiB");
    }
  }
}

// A header is exactly as long as its FirstHeader declares. One that decodes longer or shorter is
// damaged and refused as such, stored or compressed, on its own or at the head of a solid stream;
// the refusal of a long one decodes no more than one byte past the declared length.
TEST(NsisContainer, HeaderOfAnotherLengthThanDeclaredIsRefused) {
  const std::size_t declared = small_header().size();
  struct Case {
    std::string name;
    NsisPack pack;
    bool solid;
    std::size_t actual;
    std::string text;
  };
  const std::string longer =
      fmt::format("installer header decodes to more than the {} bytes it declares", declared);
  const std::string shorter = fmt::format(
      "installer header decodes to {} bytes, not the {} bytes it declares", declared, declared + 7);
  const Case cases[] = {
      {"stored, longer", NsisPack::None, false, declared + 1, longer},
      {"deflate, longer", NsisPack::Deflate, false, declared + 100, longer},
      {"lzma, longer", NsisPack::Lzma, false, declared + 1, longer},
      {"bzip2, longer", NsisPack::Bzip2, false, declared + 5000, longer},
      {"deflate, shorter", NsisPack::Deflate, false, declared, shorter},
      {"lzma, shorter", NsisPack::Lzma, false, declared, shorter},
      {"solid lzma, shorter", NsisPack::Lzma, true, declared, shorter},
      {"solid deflate, shorter", NsisPack::Deflate, true, declared, shorter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NsisFileBuilder b = installer(c.pack, c.solid);
    if (c.solid) b.blocks.clear();  // the stream ends with the header
    b.header.resize(c.actual, 0);
    b.header_length = static_cast<std::int32_t>(c.actual > declared ? declared : declared + 7);
    const auto opened = open_nsis(b.build(), kBudget);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.text);
    EXPECT_TRUE(opened.error().fact<DataDamage>());
  }

  // A block of 48 MiB behind a header that declares 4 KiB: nothing of it is copied, which would
  // not fit the child.
  NsisFileBuilder large = installer(NsisPack::None, false);
  large.header.resize(48u << 20, 0);
  large.header_length = 4096;
  const Bytes file = large.build();
  const test::ChildOutcome outcome = test::run_bounded(
      [&] {
        auto opened = open_nsis(file, kBudget);
        return !opened && opened.error().fact<DataDamage>() ? 0 : 1;
      },
      16u << 20, 20);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// With an account, the header is charged before it is allocated, for as long as the archive
// holds it; one the account has no room for is refused before it is read.
TEST(NsisContainer, HeaderIsChargedToTheAccountItIsOpenedWith) {
  Bytes large_header = small_header();
  large_header.resize(3u << 19, 0);
  for (const NsisPack pack : {NsisPack::None, NsisPack::Deflate, NsisPack::Bzip2, NsisPack::Lzma}) {
    for (const bool solid : {false, true}) {
      if (solid && pack == NsisPack::None) continue;
      SCOPED_TRACE(testing::Message() << static_cast<int>(pack) << (solid ? " solid" : ""));
      NsisFileBuilder b = installer(pack, solid);
      b.header = large_header;
      const Bytes file = b.build();
      ViewSource source(file);
      ReadWindow window(source);
      const auto start = locate_nsis(window);
      ASSERT_TRUE(start);
      {
        listing::ListingAccount account(kBudget);
        {
          auto archive = open_nsis(window, *start, kBudget, &account);
          ASSERT_TRUE(archive) << error_of(archive);
          EXPECT_EQ(archive->header, large_header);
          EXPECT_EQ(account.memory_used(), archive->header.capacity());
        }
        EXPECT_EQ(account.memory_used(), 0u);
      }
      listing::ListingAccount small(kBudget, 1u << 20);
      const std::string refused = error_of(open_nsis(window, *start, kBudget, &small));
      if (pack == NsisPack::None) {
        EXPECT_EQ(refused,
                  "the installer header needs 1572864 bytes, more than the listing's memory of "
                  "1 MiB has room for");
      } else {
        EXPECT_NE(refused, "opened");
      }
      EXPECT_EQ(small.memory_used(), 0u);
    }
  }
}

TEST(NsisContainer, HeaderMethodsLayoutsAndData) {
  const std::vector<std::pair<NsisPack, NsisMethod>> packs = {
      {NsisPack::None, NsisMethod::None},
      {NsisPack::Deflate, NsisMethod::Deflate},
      {NsisPack::Bzip2, NsisMethod::Bzip2},
      {NsisPack::Lzma, NsisMethod::Lzma}};
  for (const auto& [pack, method] : packs) {
    for (bool solid : {false, true}) {
      if (pack == NsisPack::None && solid) continue;
      SCOPED_TRACE(std::string(method_name(method)) + (solid ? " solid" : ""));
      NsisFileBuilder b = installer(pack, solid);
      const std::uint32_t big = b.add_file(Bytes(3000, 'z'));
      const Bytes file = b.build();
      auto archive = open_nsis(file, kBudget);
      ASSERT_TRUE(archive) << error_of(archive);
      EXPECT_EQ(archive->method, method);
      EXPECT_EQ(archive->solid, solid);
      EXPECT_EQ(archive->header, small_header());
      EXPECT_EQ(archive->layout, NsisLayout::Common);
      EXPECT_EQ(archive->flavour, NsisFlavour::Nsis2);
      auto data = read_file_data(*archive, 0);
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_EQ(as_chars(*data), "hello, installer");
      auto length = file_data_length(*archive, big);
      ASSERT_TRUE(length);
      EXPECT_EQ(length->compressed, !solid && pack != NsisPack::None);
      auto big_data = read_file_data(*archive, big);
      ASSERT_TRUE(big_data) << big_data.error().text();
      EXPECT_EQ(*big_data, Bytes(3000, 'z'));
      EXPECT_TRUE(check_file_data(*archive, big));
      EXPECT_EQ(check_file_data(*archive, big + 1).error().text().substr(0, 17),
                "file data payload");
      EXPECT_EQ(read_file_data(*archive, 0xFFFFFFF0u).error().text(),
                "file data length prefix: expected at least 4 bytes, got 0");
    }
  }
}

TEST(NsisContainer, DeflateHeaderThatLooksLikeLzma) {
  // A deflate stream starts with 0x5D when its first block is dynamic with 268 literal/length
  // codes, that is when its longest match is 15 or 16 bytes: random text with one 16-byte repeat.
  // Blocks with a count of 0 are not checked, so their offsets can be random too.
  std::mt19937 rng(5);
  for (int attempt = 0; attempt < 20000; ++attempt) {
    Bytes header;
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(rng()));
    for (int block = 0; block < 8; ++block) {
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(0x40 + rng() % 64));
      for (int i = 0; i < 4; ++i) header.push_back(0);
    }
    for (int i = 0; i < 200; ++i) header.push_back(static_cast<std::uint8_t>(' ' + rng() % 90));
    header.insert(header.end(), header.end() - 100, header.end() - 84);
    const Bytes packed = test::raw_deflate(header);
    if (packed[0] != 0x5D || packed[5] == 0) continue;
    NsisFileBuilder b;
    b.pack = NsisPack::Deflate;
    b.header = header;
    const Bytes file = b.build();
    auto archive = open_nsis(file, kBudget);
    ASSERT_TRUE(archive) << error_of(archive);
    EXPECT_EQ(archive->method, NsisMethod::Deflate);
    EXPECT_EQ(archive->header, header);
    return;
  }
  FAIL() << "no deflate stream starting with 0x5D was found";
}

TEST(NsisContainer, SolidStreamsUnderTheBudget) {
  // Without the length prefix the decompressed header is kept whole.
  NsisFileBuilder plain = installer(NsisPack::Lzma, true);
  plain.solid_length_prefix = false;
  plain.header_length = static_cast<std::int32_t>(small_header().size() - 4);
  auto no_prefix = open_nsis(plain.build(), kBudget);
  ASSERT_TRUE(no_prefix) << error_of(no_prefix);
  EXPECT_EQ(no_prefix->header.size(), small_header().size());

  for (NsisPack pack : {NsisPack::Lzma, NsisPack::Deflate, NsisPack::Bzip2}) {
    SCOPED_TRACE(static_cast<int>(pack));
    NsisFileBuilder b = installer(pack, true);
    const std::uint32_t beyond = b.add_file(Bytes(200000, 'x'));
    const Bytes file = b.build();
    const std::uint64_t budget = small_header().size() + 4 + 100;
    auto archive = open_nsis(file, budget);
    ASSERT_TRUE(archive) << error_of(archive);
    const std::uint32_t offsets[] = {0, beyond};
    listing::ListingAccount allowance(budget);
    read_file_data_pass(*archive, offsets, {}, allowance);
    EXPECT_EQ(archive->solid_state, SolidState::Cut);
    EXPECT_TRUE(check_file_data(*archive, 0));
    EXPECT_EQ(check_file_data(*archive, beyond).error().text(),
              "decompressed output exceeds limit of " + std::to_string(budget) + " bytes");
    // The length word made it before the cut, the bytes did not.
    EXPECT_TRUE(file_data_length(*archive, beyond));
    EXPECT_FALSE(read_file_data(*archive, beyond));
    EXPECT_TRUE(read_file_data(*archive, 0));
  }

  // A stream that breaks off after the header: the open succeeds and keeps the failure.
  NsisFileBuilder b = installer(NsisPack::Deflate, true);
  const std::uint32_t late = b.add_file(Bytes(50000, 'y'));
  Bytes broken = b.build();
  broken.resize(broken.size() - 20);
  auto archive = open_nsis(broken, kBudget);
  ASSERT_TRUE(archive) << error_of(archive);
  const std::uint32_t offsets[] = {0, late};
  listing::ListingAccount allowance(kBudget);
  read_file_data_pass(*archive, offsets, {}, allowance);
  EXPECT_EQ(archive->solid_state, SolidState::Failed);
  EXPECT_FALSE(check_file_data(*archive, 0));
  EXPECT_EQ(check_file_data(*archive, late).error().text(),
            "deflate decompression failed: incomplete deflate stream");
}

void put_archive_length(Bytes& file, std::int32_t length) {
  for (std::size_t i = 0; i < 4; ++i) {
    file[kOverlay + 24 + i] = static_cast<std::uint8_t>(std::uint32_t(length) >> (8 * i));
  }
}

// Where the installer data should end is read from the first header, whatever its flags: a file
// that ends before it opens with the cut kept, and one whose length field was raised looks the
// same, so it is not checked either. A length that leaves no room for the checksum the flags
// declare is damage.
TEST(NsisContainer, InstallerDataPastTheEndOfTheFile) {
  for (const std::uint32_t flags : {0u, 4u}) {
    SCOPED_TRACE(flags);
    NsisFileBuilder b = installer(NsisPack::Deflate, false);
    b.flags = flags;
    const Bytes whole = b.build();
    ASSERT_TRUE(open_nsis(whole, kBudget));
    EXPECT_FALSE(open_nsis(whole, kBudget)->data_cut);

    Bytes cut = whole;
    cut.resize(whole.size() - 3);
    const auto opened = open_nsis(cut, kBudget);
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(opened->data_cut, (DataCut{whole.size(), cut.size()}));

    Bytes raised = whole;
    put_archive_length(raised, static_cast<std::int32_t>(whole.size() - kOverlay + 100));
    const auto longer = open_nsis(raised, kBudget);
    ASSERT_TRUE(longer) << error_of(longer);
    EXPECT_EQ(longer->data_cut, (DataCut{whole.size() + 100, whole.size()}));
    EXPECT_EQ(as_chars(read_file_data(*longer, 0).value()), "hello, installer");

    Bytes no_room = whole;
    put_archive_length(no_room, 31);
    const auto short_data = open_nsis(no_room, kBudget);
    if (flags == 0) {
      ASSERT_FALSE(short_data);
      EXPECT_EQ(short_data.error().text(),
                "installer data of 31 bytes leaves no room for its checksum");
      EXPECT_TRUE(short_data.error().fact<DataDamage>());
    } else {
      EXPECT_TRUE(short_data) << error_of(short_data);
    }
  }
}

// The layout is read from what the checksum covers, so it does not exempt an installer from the
// check: an NSIS 1 layout under the NullsoftInst magic is checked by its flags like any other. The
// nsisinstall magic is not checked at all.
TEST(NsisContainer, TheLayoutDoesNotDecideTheCheck) {
  NsisScriptBuilder script;
  script.v1 = true;
  const auto name = script.add_text("old.exe");
  script.entry(21, {0, name, 0, 0, 0, 0});
  NsisFileBuilder v1;
  v1.pack = NsisPack::None;
  v1.flags = 0;
  v1.header = script.build_v1();
  v1.add_file(as_bytes("old data"));
  NsisFileBuilder old = installer(NsisPack::None, false);
  old.old_magic = true;
  old.flags = 1;
  for (const auto& [b, refused] : {std::pair{v1, true}, std::pair{old, false}}) {
    Bytes file = b.build();
    ASSERT_TRUE(open_nsis(file, kBudget)) << error_of(open_nsis(file, kBudget));
    file[file.size() - 10] ^= 0x01;  // in the file data
    const auto damaged = open_nsis(file, kBudget);
    EXPECT_EQ(!damaged, refused) << error_of(damaged);
  }
}

TEST(NsisContainer, NsisOneLayoutAndMagic) {
  NsisScriptBuilder script;
  script.v1 = true;
  const auto name = script.add_text("old.exe");
  script.entry(21, {0, name, 0, 0, 0, 0});
  for (bool uninstaller : {false, true}) {
    SCOPED_TRACE(uninstaller);
    NsisFileBuilder b;
    b.pack = NsisPack::Deflate;
    b.flags = uninstaller ? 2 : 0;
    b.header = script.build_v1(uninstaller);
    b.add_file(as_bytes("old data"));
    auto archive = open_nsis(b.build(), kBudget);
    ASSERT_TRUE(archive) << error_of(archive);
    EXPECT_EQ(archive->layout, NsisLayout::V1);
    EXPECT_EQ(archive->flavour, NsisFlavour::Nsis1);
    EXPECT_EQ(archive->code_style, NsisCodeStyle::Nsis1);
    const std::uint32_t fixed = uninstaller ? 120 : 240;
    EXPECT_EQ(archive->blocks[kEntries].offset, fixed);
    EXPECT_EQ(archive->blocks[kEntries].count, 1);
    EXPECT_EQ(archive->blocks[kStrings].offset, fixed + 24);
  }
  // Broken NSIS 1 headers report the NSIS 2/3 failure.
  NsisFileBuilder negative;
  negative.pack = NsisPack::None;
  negative.header = script.build_v1();
  negative.header[52 + 3] = 0x80;  // negative entry count
  EXPECT_EQ(error_of(open_nsis(negative.build(), kBudget)),
            "block Pages: offset 0xFFFFFFFF is out of range");

  NsisFileBuilder old = installer(NsisPack::Lzma, false);
  old.old_magic = true;
  old.flags = 0;
  auto archive = open_nsis(old.build(), kBudget);
  ASSERT_TRUE(archive) << error_of(archive);
  EXPECT_EQ(archive->layout, NsisLayout::Common);
  EXPECT_EQ(archive->flavour, NsisFlavour::Nsis1);
}

}  // namespace
}  // namespace tarvok::nsis
