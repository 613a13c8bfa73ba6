// The NSIS listing as one pass over the data: blocks that records share are read once, one
// budget covers the whole listing, the rows are capped, memory stays bounded however large the
// solid stream, and a file that shrinks while it is read is a worded failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounded_child.hpp"
#include "inner/inner_archive.hpp"
#include "inner_fixtures.hpp"
#include "lister/inner_capture.hpp"
#include "lister/lister.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/container.hpp"
#include "nsis_builder.hpp"
#include "platform/locked_file.hpp"
#include "platform/read_window.hpp"

namespace tarvok::lister {
namespace {

using test::NsisFileBuilder;
using test::NsisPack;
using test::NsisScriptBuilder;

constexpr std::int32_t kExtractOp = 20;

// An installer whose script extracts each (name, block) pair in order.
Bytes installer(NsisFileBuilder b,
                const std::vector<std::pair<std::string, std::uint32_t>>& files) {
  NsisScriptBuilder script;
  for (const auto& [name, block] : files) {
    const auto text = script.add_text(name);
    script.entry(kExtractOp, {0, text, static_cast<std::int32_t>(block), 0, 0, 0});
  }
  b.header = script.build_common();
  return b.build();
}

listing::InstallerListing list(const Bytes& file, std::uint64_t budget) {
  auto archive = nsis::open_nsis(file, budget);
  EXPECT_TRUE(archive) << archive.error().text();
  if (!archive) return {};
  return list_nsis_installer(*archive, budget, "in.exe", file.size());
}

std::vector<std::string> inner_warnings(const listing::InstallerListing& listing) {
  std::vector<std::string> out;
  for (const std::string& warning : listing.warnings) {
    if (warning.starts_with("内层归档")) out.push_back(warning);
  }
  return out;
}

TEST(StreamedListing, BlocksSharedByRecordsAreReadOnceUnderOneBudget) {
  // Random bytes repeated at a distance: decoding the repeat needs more than the smallest LZMA
  // dictionary, so a decoder cut to what the budget leaves fails there unless it stops first.
  std::string data(20000, 0);
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  const Bytes zip = test::make_zip({{"one.txt", data + data}});
  const std::uint64_t budget = zip.size() * 3 / 2;  // one decode of the block, not two

  // Stored blocks count like decoded ones.
  for (const NsisPack pack : {NsisPack::Deflate, NsisPack::Lzma, NsisPack::Bzip2, NsisPack::None}) {
    SCOPED_TRACE(static_cast<int>(pack));
    // Three records of one block: read once, every record lists its members.
    NsisFileBuilder shared;
    shared.pack = pack;
    const std::uint32_t block = shared.add_file(zip);
    const auto three = list(installer(shared, {{"$PLUGINSDIR\\a.zip", block},
                                               {"$PLUGINSDIR\\b.zip", block},
                                               {"$PLUGINSDIR\\c.zip", block}}),
                            budget);
    EXPECT_TRUE(inner_warnings(three).empty());
    ASSERT_EQ(three.files.size(), 3u);
    EXPECT_EQ(three.files[2].id, "nested:2:0");

    // Two blocks of the same size: the budget of the listing is spent by the first.
    NsisFileBuilder apart;
    apart.pack = pack;
    const std::uint32_t first = apart.add_file(zip);
    const std::uint32_t second = apart.add_file(zip);
    const auto two = list(
        installer(apart, {{"$PLUGINSDIR\\a.zip", first}, {"$PLUGINSDIR\\b.zip", second}}), budget);
    EXPECT_EQ(two.files.size(), 1u);
    // Said as the listing's budget, shared by all archives, and how to raise it.
    EXPECT_EQ(
        inner_warnings(two),
        std::vector<std::string>{
            "内层归档 $PLUGINSDIR\\b.zip 未列出：列表的解压预算（" + listing::mib_text(budget) +
            "，所有内层归档共用）已用尽。可通过环境变量 INSTALLER_PARSER_NSIS_BUDGET "
            "提高预算。"});
  }
}

// A solid bzip2 stream of several blocks, without the installer's checksum, with one bit flipped
// after its header: the variant has no block checksums, yet no row shows a size read from a
// damaged block as the file's own.
TEST(StreamedListing, NoExactSizeComesFromADamagedBzip2Block) {
  std::mt19937 random(4);
  NsisFileBuilder b;
  b.pack = NsisPack::Bzip2;
  b.solid = true;
  std::vector<std::pair<std::string, std::uint32_t>> files;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    while (text.size() < 1000 + random() % 2000) text += fmt::format("word{} ", random() % 5000);
    files.push_back({fmt::format("f{}.txt", i), b.add_file(as_bytes(text))});
  }
  const Bytes sound = installer(b, files);
  const auto want = list(sound, 1 << 30);
  ASSERT_EQ(want.files.size(), files.size());
  int damaged_listings = 0;
  for (int n = 0; n < 40; ++n) {
    Bytes damaged = sound;
    // In the later half of the stream, which ends the file, past the first block and its header:
    // a flip there refuses the whole installer.
    const std::size_t at = sound.size() - 1 - random() % (sound.size() / 2);
    damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    auto archive = nsis::open_nsis(damaged, 1 << 30);
    if (!archive) continue;
    const auto got = list_nsis_installer(*archive, 1 << 30, "in.exe", damaged.size());
    if (got.files.size() < want.files.size() || !got.warnings.empty()) ++damaged_listings;
    std::size_t w = 0;
    for (const auto& row : got.files) {
      while (w < want.files.size() && want.files[w].id != row.id) ++w;
      ASSERT_LT(w, want.files.size()) << row.id;
      if (row.size_kind == listing::SizeKind::Exact) {
        EXPECT_EQ(row.size, want.files[w].size) << "byte " << at << ", " << row.id;
      }
    }
  }
  EXPECT_GE(damaged_listings, 30);
}

TEST(StreamedListing, RowsStopAtTheCapWithAWarning) {
  // Outer rows: one more record than the cap, all writing one small block.
  {
    NsisFileBuilder b;
    b.pack = NsisPack::None;
    const std::uint32_t block = b.add_file(as_bytes("x"));
    std::vector<std::pair<std::string, std::uint32_t>> files;
    for (std::uint64_t i = 0; i <= listing::kMaxListingRows; ++i) {
      files.push_back({fmt::format("a{}.txt", i), block});
    }
    const auto got = list(installer(b, files), 1 << 20);
    EXPECT_EQ(got.files.size(), listing::kMaxListingRows);
    EXPECT_EQ(got.file_count, listing::kMaxListingRows);
    EXPECT_EQ(got.warnings.back(),
              listing::row_cap_warning(listing::RowBound::Count, listing::kMaxListingRows));
  }
  // Nested rows: two records of one archive whose members together pass the cap.
  std::vector<test::ZipMember> members;
  for (int i = 0; i < 50001; ++i) members.push_back({fmt::format("f{}", i), ""});
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  b.solid = true;
  const std::uint32_t block = b.add_file(test::make_zip(members));
  const auto got =
      list(installer(b, {{"$PLUGINSDIR\\a.zip", block}, {"$PLUGINSDIR\\b.zip", block}}), 1 << 30);
  EXPECT_EQ(got.files.size(), listing::kMaxListingRows);
  EXPECT_EQ(got.files.back().id, "nested:1:49998");
  EXPECT_EQ(got.warnings.back(),
            listing::members_cap_warning(listing::RowBound::Count, 0,
                                         {"$PLUGINSDIR\\b.zip", 50001, 49999, 0}));
}

// A solid stream of 192 MiB (zeros, so the installer stays small) listed in a child that may take
// 128 MiB of address space: holding the stream would fail there.
TEST(StreamedListing, SolidStreamIsListedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit";
#else
  Bytes file;
  {
    NsisFileBuilder b;
    b.pack = NsisPack::Deflate;
    b.solid = true;
    const std::uint32_t big = b.add_file(Bytes(192u << 20, 0));
    const std::uint32_t after = b.add_file(as_bytes("after"));
    file = installer(b, {{"big.bin", big}, {"after.txt", after}});
  }
  const test::ChildOutcome outcome = test::run_bounded(
      [&] {
        const auto got = list(file, 1ULL << 30);
        const bool whole = got.files.size() == 2 && got.files[0].size == (192u << 20) &&
                           got.files[1].path == "after.txt" && got.warnings.empty();
        return whole ? 0 : 1;
      },
      128u << 20, 20);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
#endif
}

// The listing of `file` in a child whose address space is limited to `limit` bytes and its CPU
// time to 20 s: `check` holds for the listing.
void list_in_bounded_child(const Bytes& file, std::uint64_t limit,
                           const std::function<bool(const listing::InstallerListing&)>& check) {
  const test::ChildOutcome outcome =
      test::run_bounded([&] { return check(list(file, 1ULL << 30)) ? 0 : 1; }, limit, 20);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// Captured archives are listed as soon as their block ends and let go, and what they hold at once
// stays within the listing's account, however many records point into the stream.
TEST(StreamedListing, CapturedArchivesStayWithinTheAccount) {
  // Beyond what the test process holds: the listing takes about 125 MiB, and about 80 more with
  // the three archives held together.
  constexpr std::uint64_t kLimit = 160u << 20;
  // Three 40 MB archives one after the other: held together they pass the limit. The builders
  // are gone before the child starts.
  {
    const Bytes file = [] {
      NsisFileBuilder b;
      b.pack = NsisPack::Deflate;
      b.solid = true;
      std::vector<std::pair<std::string, std::uint32_t>> files;
      for (int i = 0; i < 3; ++i) {
        const Bytes zip =
            test::make_zip({{fmt::format("big{}.bin", i), std::string(40u << 20, 'a')}});
        files.push_back({fmt::format("$PLUGINSDIR\\z{}.zip", i), b.add_file(zip)});
      }
      return installer(b, files);
    }();
    list_in_bounded_child(file, kLimit, [](const listing::InstallerListing& got) {
      return got.files.size() == 3 && got.files[2].path == "big2.bin" && got.warnings.empty();
    });
  }
  // Ten records at offsets 4 bytes apart inside one block of 70 MiB, each reading a length word
  // of 40 MiB: ten blocks that overlap, decoded together. What the account cannot hold is
  // not captured, and each archive left out is named for the listing's memory.
  {
    const Bytes file = [] {
      NsisFileBuilder b;
      b.pack = NsisPack::Deflate;
      b.solid = true;
      const std::uint32_t block = b.add_file(test::repeated_word(70u << 20, 40u << 20));
      std::vector<std::pair<std::string, std::uint32_t>> files;
      for (std::uint32_t i = 0; i < 10; ++i) {
        files.push_back({fmt::format("$PLUGINSDIR\\a{}.zip", i), block + 4 * i});
      }
      return installer(b, files);
    }();
    list_in_bounded_child(file, kLimit, [](const listing::InstallerListing& got) {
      const listing::ListingAccount account(0);
      const std::vector<std::string> named = inner_warnings(got);
      const auto short_of_memory = std::count_if(named.begin(), named.end(), [](const auto& w) {
        return w.find("未列出：列表的内存") != std::string::npos;
      });
      return got.files.empty() && short_of_memory >= 5 &&
             std::count(got.warnings.begin(), got.warnings.end(),
                        listing::memory_warning(account)) == 0;
    });
  }
}

// Sets the dictionary size that an NSIS LZMA stream starting at `at` declares.
void declare_dictionary(Bytes& stream, std::size_t at, std::uint32_t size) {
  Bytes word;
  le::put_u32(word, size);
  std::copy(word.begin(), word.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

// The LZMA dictionaries that a stream declares are held within the listing's account, so a child
// whose address space is half of what they declare (or what the budget would allow) lists the
// installer in full.
TEST(StreamedListing, LzmaDictionariesStayWithinTheAccount) {
  constexpr std::uint64_t kLimit = 192u << 20;
  // A solid stream of 160 MiB of zeros that declares a dictionary of 4 GiB.
  {
    const Bytes file = [] {
      NsisFileBuilder b;
      b.pack = NsisPack::Lzma;
      b.solid = true;
      const std::uint32_t zeros = b.add_file(Bytes(160u << 20, 0));
      const std::uint32_t after = b.add_file(as_bytes("after"));
      Bytes built = installer(b, {{"zeros.bin", zeros}, {"after.txt", after}});
      const std::string_view magic = "NullsoftInst";
      const auto found = std::search(built.begin(), built.end(), magic.begin(), magic.end());
      declare_dictionary(built, static_cast<std::size_t>(found - built.begin()) - 8 + 28,
                         0xFFFFFFFFu);
      return built;
    }();
    list_in_bounded_child(file, kLimit, [](const listing::InstallerListing& got) {
      return got.files.size() == 2 && got.files[1].path == "after.txt" && got.warnings.empty();
    });
  }
  // A non-solid installer whose captured block, a zip of 24 MiB, declares a dictionary of 4 GiB.
  {
    const Bytes file = [] {
      NsisFileBuilder b;
      b.pack = NsisPack::Lzma;
      const std::uint32_t block =
          b.add_file(test::make_zip({{"big.bin", std::string(24u << 20, 'a')}}));
      declare_dictionary(b.blocks.back().bytes, 0, 0xFFFFFFFFu);
      return installer(b, {{"$PLUGINSDIR\\big.zip", block}});
    }();
    list_in_bounded_child(file, kLimit, [](const listing::InstallerListing& got) {
      return got.files.size() == 1 && got.files[0].path == "big.bin" && inner_warnings(got).empty();
    });
  }
}

// Installers made with a dictionary of 200 MiB whose content fits list in full within the account.
TEST(StreamedListing, LargeDictionaryInstallersListInFull) {
  for (const std::string name : {"lzma-dict200-ansi.exe", "lzma-solid-dict200-big-ansi.exe"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(TARVOK_FIXTURES_DIR) + "/nsis/" + name;
    const test::ChildOutcome outcome = test::run_bounded(
        [&] {
          const auto got = list_installer_files(path, ListerEnvironment{});
          if (!got) return 2;
          int nested = 0;
          bool big = name.find("big") == std::string::npos;
          for (const auto& row : got->files) {
            nested += row.id.starts_with("nested:") ? 1 : 0;
            big = big || (row.path == "big.bin" && row.size == (3u << 20));
          }
          // The one warning names the temporary files that are left out.
          return nested == 4 && big && got->warnings.size() == 1 ? 0 : 1;
        },
        192u << 20, 60);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

// A stream that refers back past the dictionary the account allows stops there, like a stop at
// the budget: the blocks before stay listed, and the warning tells the listing's own bound, the
// sizes and how many files are shown, in the user's words; the records after it are not called
// damaged.
TEST(StreamedListing, ReferenceBackPastTheCutDictionaryStopsTheStream) {
  std::string random(1u << 20, 0);
  std::mt19937 generator(11);
  for (char& c : random) c = static_cast<char>(generator());
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  b.solid = true;
  b.lzma_dictionary = 4u << 20;
  const std::uint32_t first = b.add_file(as_bytes("first"));
  const std::uint32_t once = b.add_file(as_bytes(random));
  // Other bytes, so that the output the stop loses with its last piece is not once.bin's end.
  const std::uint32_t spacer = b.add_file(Bytes(512u << 10, 's'));
  const std::uint32_t again = b.add_file(as_bytes(random));
  const std::uint32_t last = b.add_file(as_bytes("last"));
  const Bytes file = installer(b, {{"first.txt", first},
                                   {"once.bin", once},
                                   {"s.bin", spacer},
                                   {"again.bin", again},
                                   {"last.txt", last}});
  auto archive = nsis::open_nsis(file, 1ULL << 30);
  ASSERT_TRUE(archive) << archive.error().text();
  listing::ListingAccount account(1ULL << 30, 768u << 10);
  const auto got = list_nsis_installer(*archive, account, "in.exe", file.size());
  ASSERT_GE(got.files.size(), 2u);
  ASSERT_LE(got.files.size(), 3u);
  EXPECT_EQ(got.files[1].path, "once.bin");
  ASSERT_EQ(got.warnings.size(), 1u) << got.warnings.back();
  const std::string& warning = got.warnings[0];
  EXPECT_TRUE(warning.starts_with("固实压缩流声明 4 MiB 的 LZMA 字典，列表的内存上限只允许 0."))
      << warning;
  EXPECT_NE(warning.find(fmt::format("显示此前的 {} 个文件，其后 {} 个文件项未显示。",
                                     got.files.size(), 5 - got.files.size())),
            std::string::npos)
      << warning;
  EXPECT_TRUE(test::worded_in_chinese(warning)) << warning;
}

// An archive opened without an account did not charge its header; the listing holds it within
// its own account while it runs, so a header past the listing's memory is named by that bound.
// Opened with the account, the same installer lists the same.
TEST(StreamedListing, HeaderOpenedWithoutAnAccountIsChargedByTheListing) {
  NsisFileBuilder b;
  b.pack = NsisPack::None;
  const std::uint32_t block = b.add_file(as_bytes("data"));
  NsisScriptBuilder script;
  const auto name = script.add_text("a.txt");
  script.entry(kExtractOp, {0, name, static_cast<std::int32_t>(block), 0, 0, 0});
  (void)script.add_text(std::string(2u << 20, 'p'));  // strings no record names
  b.header = script.build_common();
  const Bytes file = b.build();
  const auto memory_warnings = [](const listing::InstallerListing& got) {
    return std::count_if(got.warnings.begin(), got.warnings.end(), [](const std::string& w) {
      return w.find("内存上限") != std::string::npos;
    });
  };
  auto archive = nsis::open_nsis(file, 1ULL << 30);
  ASSERT_TRUE(archive) << archive.error().text();
  listing::ListingAccount account(1ULL << 30, 1u << 20);
  const auto got = list_nsis_installer(*archive, account, "in.exe", file.size());
  EXPECT_EQ(memory_warnings(got), 1) << ::testing::PrintToString(got.warnings);
  EXPECT_EQ(account.memory_used(), 0u);
  // A listing's memory large enough for the header leaves nothing to warn about.
  listing::ListingAccount roomy(1ULL << 30, 4u << 20);
  EXPECT_EQ(memory_warnings(list_nsis_installer(*archive, roomy, "in.exe", file.size())), 0);
}

// The bzip2 block and the inflate window are taken from the account once, for the whole stream.
TEST(StreamedListing, FixedDecoderStateIsTakenFromTheAccount) {
  for (const NsisPack pack : {NsisPack::Deflate, NsisPack::Bzip2}) {
    SCOPED_TRACE(static_cast<int>(pack));
    NsisFileBuilder b;
    b.pack = pack;
    b.solid = true;
    const std::uint32_t block = b.add_file(Bytes(4u << 20, 'x'));
    const Bytes file = installer(b, {{"x.bin", block}});
    auto archive = nsis::open_nsis(file, 1ULL << 30);
    ASSERT_TRUE(archive) << archive.error().text();
    // Room for the inflate state, not for the bzip2 block.
    listing::ListingAccount account(1ULL << 30, 2u << 20);
    const auto got = list_nsis_installer(*archive, account, "in.exe", file.size());
    if (pack == NsisPack::Deflate) {
      EXPECT_EQ(got.files.size(), 1u);
      EXPECT_TRUE(got.warnings.empty());
    } else {
      EXPECT_TRUE(got.files.empty());
      ASSERT_FALSE(got.warnings.empty());
      EXPECT_NE(got.warnings.front().find("bytes of state are more than the listing's memory"),
                std::string::npos)
          << got.warnings.front();
    }
  }
}

// Archives held in part: the first 64 bytes and the last ones, the middle (the file data) gone.
// Both readers find what a listing needs at the two ends and agree with the whole archive.
TEST(StreamedListing, ArchivesHeldInPartListLikeWholeOnes) {
  for (const std::string name : {"copy.7z", "default.7z", "inner.zip", "deflated.zip"}) {
    SCOPED_TRACE(name);
    const Bytes whole = test::read_inner_fixture(name);
    const auto expected = inner::list_archive_members(whole);
    ASSERT_TRUE(expected) << expected.error().text();
    // The tail must hold the directory (zip) or the next header and its packed form (7z).
    for (const std::size_t keep : {std::size_t{1024}, whole.size() / 3}) {
      SCOPED_TRACE(keep);
      const ByteView bytes(whole);
      const inner::ArchiveWindow part{bytes.first(64), bytes.last(keep), whole.size()};
      const auto got = inner::list_archive_members(part);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->members.size(), expected->members.size());
      for (std::size_t i = 0; i < got->members.size(); ++i) {
        EXPECT_EQ(got->members[i].name, expected->members[i].name);
        EXPECT_EQ(got->members[i].size, expected->members[i].size);
        EXPECT_EQ(got->members[i].position, expected->members[i].position);
      }
    }
  }
  // What only the part not held could tell is said so.
  const Bytes zip = test::read_inner_fixture("inner.zip");
  const inner::ArchiveWindow cut{ByteView(zip).first(64), ByteView(zip).last(30), zip.size()};
  const auto refused = inner::list_archive_members(cut);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("未保留的部分"), std::string::npos)
      << refused.error().text();
}

// A zip larger than the hold inside a solid installer: decoded through, its directory kept.
TEST(StreamedListing, InnerArchiveLargerThanTheHoldIsListedFromItsEnds) {
  Bytes file;
  {
    const Bytes zip = test::make_zip(
        {{"big.bin", std::string((kInnerArchiveHold) + (3u << 20), 'b')}, {"small.txt", "s"}});
    NsisFileBuilder b;
    b.pack = NsisPack::Deflate;
    b.solid = true;
    const std::uint32_t block = b.add_file(zip);
    file = installer(b, {{"$PLUGINSDIR\\app-64.zip", block}});
  }
  const auto got = list(file, 1ULL << 30);
  EXPECT_TRUE(inner_warnings(got).empty()) << inner_warnings(got).front();
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].path, "big.bin");
  EXPECT_EQ(got.files[0].size, kInnerArchiveHold + (3u << 20));
  EXPECT_EQ(got.files[1].path, "small.txt");
}

TEST(StreamedListing, FileCutWhileItIsReadIsAWordedFailure) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarvok-cut-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "setup.exe").string();
  std::filesystem::copy_file(std::string(TARVOK_FIXTURES_DIR) + "/nsis/lzma-solid-ansi.exe", path,
                             std::filesystem::copy_options::overwrite_existing);
  {
    auto file = open_shared_file(path);
    ASSERT_TRUE(file) << file.error().text();
    const auto size = file->size();
    ASSERT_TRUE(size);
    const SharedFileSource source(*file, *size);
    ReadWindow window(source, 4096);
    // Another program rewrites the file after it was opened and measured.
    std::filesystem::resize_file(path, *size / 3);
    const auto got = list_nsis_attempt(window, path, 1ULL << 30, "Inno 解析失败：x");
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().text().starts_with("读取文件失败（文件在读取过程中被其他程序修改或截短）："))
        << got.error().text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvok::lister

namespace tarvok::lister {
namespace {

// Archives around the 64 MiB hold, through the capture of a solid stream. The encoded header's
// stream lies just past the 64 KiB head: held while the archive fits the hold (or outgrows it by
// less than that), lost once the archive outgrows the hold by more.
TEST(StreamedListing, TheHoldEndsAtExactly64MiB) {
  constexpr std::uint64_t kHold = 64ULL << 20;
  const Bytes header = {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x0F, 0x01, 0x80,
                        0x11, 0x05, 0x00, 'a',  0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes data(65u << 10, 0);
  const std::uint64_t bare = test::lzma_7z(header, data).size();
  struct Case {
    std::string what;
    std::uint64_t size;
    std::string fault;  // empty: listed
  };
  const std::vector<Case> cases = {
      {"exactly the hold", kHold, ""},
      {"a byte over", kHold + 1, ""},
      {"over by more than the head", kHold + (66u << 10), "未保留的部分"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes archive = test::lzma_7z(header, data, c.size - bare);
    ASSERT_EQ(archive.size(), c.size);
    const auto carrier = test::solid_archive_with(archive);
    const test::Listed got = test::list_carried(*carrier, 0, "$PLUGINSDIR\\app.7z");
    if (c.fault.empty()) {
      EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
      ASSERT_EQ(got.rows.size(), 1u);
      EXPECT_EQ(got.rows[0].path, "a");
    } else {
      ASSERT_EQ(got.warnings.size(), 1u);
      EXPECT_NE(got.warnings[0].find(c.fault), std::string::npos) << got.warnings[0];
    }
  }
}

}  // namespace
}  // namespace tarvok::lister
