/*
 * Checks the Authenticode digest code. It covers range-skipping file hashing, several hashers
 * running over chunked, streamed or lent input, PE and cabinet digests, whole-file SHA-256 and the
 * PE checksum. Files are written to a TempDir, opened as LockedFile and passed to the function
 * under test. Results are compared with crypto::digest over exactly the bytes that should count.
 * Signed and unsigned forms of one image or cabinet must digest alike, and bad or shrunk input
 * must end in a worded error.
 */
#include "authenticode/digest.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "fake_runtime.hpp"
#include "fixture_files.hpp"
#include "formats/cab.hpp"
#include "formats/pe.hpp"
#include "formats/pe_checksum.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

using test::TempDir;

// The bytes of [start, end) without the excluded ranges, built with a mask: the reference the
// streaming walk is checked against.
Bytes without_ranges(ByteView data, std::uint64_t start, std::uint64_t end,
                     const std::vector<ExcludedRange>& excluded) {
  // Ranges may overlap, be empty or run past the data; the mask clips each at data.size(). Only
  // [start, end) is then copied, so end must not exceed data.size().
  std::vector<bool> keep(data.size(), true);
  for (const auto& r : excluded) {
    for (std::uint64_t i = r.offset; i < r.offset + r.length && i < data.size(); ++i)
      keep[i] = false;
  }
  Bytes out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (keep[i]) out.push_back(data[i]);
  }
  return out;
}

// The digest function is a parameter so one helper serves digest_pe and digest_cab. An open
// failure returns early as the result's error.
Result<DigestList> digest_of(const std::string& path, std::span<const DigestAlgorithm> ids,
                             Result<DigestList> (*fn)(const LockedFile&,
                                                      std::span<const DigestAlgorithm>)) {
  TRY_ASSIGN(LockedFile file, open_locked_file(path));
  return fn(file, ids);
}

TEST(HashFileRanges, SkipsRangesInAnyOrderAndAcrossChunks) {
  TempDir dir;
  Bytes data(3 * 1024 * 1024 + 123);
  std::mt19937 rng(42);
  for (auto& c : data) c = static_cast<std::uint8_t>(rng());
  auto path = test::put_file(dir, "data", data);
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<ExcludedRange> excluded;
  };
  // Exclusions may be unordered, overlapping, near the 1 MiB and 2 MiB offsets, longer than 1 MiB,
  // empty or outside the window. In the "empty and outside" case the window 10..2000 holds 1990
  // bytes; {0,12} cuts 2 of them and {1990,1000} cuts 10, leaving 1978.
  const std::vector<Case> cases = {
      {"none", 0, data.size(), {}},
      {"out of order", 0, data.size(), {{5000, 8}, {100, 4}, {2 * MiB, 16}}},
      {"overlapping", 0, data.size(), {{100, 50}, {120, 100}, {110, 5}}},
      {"across a chunk edge", 0, data.size(), {{MiB - 3, 10}, {2 * MiB - 1, 2}}},
      {"longer than a chunk", 0, data.size(), {{MiB / 2, 2 * MiB}}},
      {"empty and outside", 10, 2000, {{0, 0}, {5000, 10}, {0, 12}, {1990, 1000}}},
      {"range at the window start", 4096, 3 * MiB, {{4096, 1}}},
      {"start at end", 500, 500, {}},
  };
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha256, DigestAlgorithm::Sha1};
  auto file = open_locked_file(path);
  ASSERT_TRUE(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HasherSet set(ids);
    const bool hashed = static_cast<bool>(hash_file_ranges(*file, c.start, c.end, c.excluded, set));
    EXPECT_TRUE(hashed);
    // A failed pass is not finished, since its digests would mean nothing.
    if (!hashed) continue;
    auto got = set.finish();
    Bytes plain = without_ranges(data, c.start, c.end, c.excluded);
    // finish gives algorithm and digest pairs in request order, so index 1 is SHA-1.
    EXPECT_EQ(got.size(), 2u);
    if (got.size() != 2u) continue;
    EXPECT_EQ(got[0].second, crypto::digest(DigestAlgorithm::Sha256, plain));
    EXPECT_EQ(got[1].first, DigestAlgorithm::Sha1);
    EXPECT_EQ(got[1].second, crypto::digest(DigestAlgorithm::Sha1, plain));
  }
}

TEST(HasherSet, ParallelHashersAgreeWithOneAtATime) {
  // SHA-256 is asked for twice; each request gets its own entry in request order.
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256,
                                            DigestAlgorithm::Sha384, DigestAlgorithm::Sha512,
                                            DigestAlgorithm::Sha256};
  Bytes data(3 * 1024 * 1024 + 77);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Pieces below and above the size handed to the worker threads, in one message.
  const std::vector<std::size_t> pieces = {3, 70000, 1, 1024 * 1024, 65535, 65536, 500};
  HasherSet set(ids);
  // The same set hashes two messages in turn, so finish must leave it ready for new input. The
  // second round matches the data alone.
  for (int message = 0; message < 2; ++message) {
    SCOPED_TRACE(message);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      // Piece sizes cycle until the data ends, and the last piece is clipped to what remains.
      const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
      set.update(ByteView(data).subspan(at, n));
      at += n;
    }
    const DigestList got = set.finish();
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got[i].first, ids[i]);
      EXPECT_EQ(got[i].second, crypto::digest(ids[i], data)) << i;
    }
  }
}

TEST(HasherSet, StreamedInputKeepsItsOrderInABoundedRing) {
  // Many more chunks than the ring has buffers, each hashed in pieces (some chunks not at all),
  // and a fast hasher beside slow ones: every digest is that of the plain bytes, and the input
  // is never read into more buffers than the ring holds.
  Bytes data(200 * 1024 + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    const char* name;
    std::vector<DigestAlgorithm> ids;
    std::size_t buffers;  // at most
  };
  const std::vector<Case> cases = {
      {"one", {DigestAlgorithm::Sha256}, 2},
      {"four and a duplicate",
       {DigestAlgorithm::Sha1, DigestAlgorithm::Sha512, DigestAlgorithm::Sha256,
        DigestAlgorithm::Sha384, DigestAlgorithm::Sha1},
       8},
  };
  // 200 KiB + 5 bytes in 4096-byte chunks is 51 fills, far more than the 2 or 8 buffers allowed.
  constexpr std::size_t kChunk = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HasherSet set(c.ids);
    std::set<const std::uint8_t*> buffers;
    Bytes plain;
    std::size_t at = 0;
    std::size_t chunk_index = 0;
    auto fill = [&](std::span<std::uint8_t> buffer,
                    HashRing::Pieces& pieces) -> Result<std::size_t> {
      // Each distinct buffer address is recorded, so the test can count how many buffers the ring
      // ever handed out.
      buffers.insert(buffer.data());
      const std::size_t n = std::min(buffer.size(), data.size() - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
      at += n;
      // Every third chunk is left out; the others are hashed without their first 10 bytes, in
      // two pieces.
      if (n > 20 && chunk_index++ % 3 != 0) {
        const ByteView b(buffer.data(), n);
        // Both pieces view the ring's own buffer, bytes 10..15 and 15..n, which together are the
        // chunk without its first 10 bytes. plain gets the same bytes as the reference.
        pieces.push_back(b.subspan(10, 5));
        pieces.push_back(b.subspan(15));
        plain.insert(plain.end(), b.begin() + 10, b.end());
      }
      return n;
    };
    ASSERT_TRUE(set.stream(kChunk, fill));
    EXPECT_LE(buffers.size(), c.buffers);
    const DigestList got = set.finish();
    ASSERT_EQ(got.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(got[i].second, crypto::digest(c.ids[i], plain)) << i;
    }
  }
}

// Under thread pressure the ring hashes on the caller's thread: whether no hasher's thread, or
// only some, could be started, the digests are those of the plain bytes, streamed or lent.
TEST(HashRing, RefusedThreadsHashOnTheCallersThread) {
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256,
                                            DigestAlgorithm::Sha512};
  Bytes data(300 * 1024 + 11);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // allowed is how many thread starts the budget grants to the three hashers.
  for (const std::size_t allowed : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(allowed);
    test::ThreadBudget budget(allowed);
    std::vector<crypto::Hasher> hashers;
    for (DigestAlgorithm id : ids) hashers.emplace_back(id);
    {
      // The ring lives in its own block so it is destroyed before the budget is read and the
      // hashers finished.
      HashRing ring(hashers, 3, budget.starter());
      std::size_t at = 0;
      auto fill = [&](std::span<std::uint8_t> buffer,
                      HashRing::Pieces& pieces) -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), data.size() - at);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        at += n;
        pieces.push_back(ByteView(buffer.data(), n));
        return n;
      };
      ASSERT_TRUE(ring.stream(8192, fill));
      // The lent bytes go to the same hashers after the streamed copy, so every digest covers the
      // data twice.
      ring.lend(data);
    }
    EXPECT_EQ(budget.started(), allowed);
    // With fewer starts than hashers, the expectations show exactly one refusal, not 3 - allowed.
    EXPECT_EQ(budget.refused(), allowed < ids.size() ? 1u : 0u);
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(hashers[i].finish(), crypto::digest(ids[i], twice)) << i;
    }
  }
}

TEST(HasherSet, AFailedFillEndsTheStreamWithItsError) {
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha256, DigestAlgorithm::Sha1};
  HasherSet set(ids);
  int calls = 0;
  auto fill = [&](std::span<std::uint8_t> buffer, HashRing::Pieces& pieces) -> Result<std::size_t> {
    // The twelfth call fails, after 11 calls each handed over a full 1024-byte buffer.
    if (++calls == 12) return fail("读不下去了");
    std::fill(buffer.begin(), buffer.end(), 1);
    pieces.push_back(buffer);
    return buffer.size();
  };
  auto streamed = set.stream(1024, fill);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "读不下去了");
  EXPECT_EQ(calls, 12);
  // What was handed over before the failure has been hashed; the set is still whole.
  const Bytes first(11 * 1024, 1);
  const DigestList got = set.finish();
  // 11 * 1024 bytes of 1, the pieces from before the failure, make up SHA-256's input.
  EXPECT_EQ(got[0].second, crypto::digest(DigestAlgorithm::Sha256, first));
}

TEST(HashFileRanges, ReadFailureEndsTheDigest) {
  TempDir dir;
  auto path = test::put_file(dir, "data", Bytes(3 * 1024 * 1024, 7));
  auto file = open_locked_file(path);
  ASSERT_TRUE(file);
  // 1536 KiB is 0x180000, the offset the read error reports.
  std::filesystem::resize_file(path, 1536 * 1024);  // shrunk behind the lock's back
  HasherSet set(std::vector{DigestAlgorithm::Sha256});
  auto result = hash_file_ranges(*file, 0, file->length(), {}, set);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "文件提前结束（偏移 0x180000）");
}

TEST(DigestPe, UnsignedImagesArePaddedToEightBytes) {
  TempDir dir;
  for (std::uint64_t size : {1000u, 1001u}) {
    auto shape = test::simple_pe();
    // The stored CheckSum at 0x40+88 and the certificate entry at 0x40+152 are set nonzero,
    // showing they are left out of the digest.
    shape.sections[0].raw_size = 0x100;
    shape.file_size = size;
    Bytes b = test::build_pe(shape);
    b[0x40 + 88] = 0xAA;   // CheckSum
    b[0x40 + 152] = 0xBB;  // certificate entry, outside the file as an entry
    auto path = test::put_file(dir, "img" + std::to_string(size), b);
    auto got = digest_of(path, std::vector{DigestAlgorithm::Sha256}, digest_pe);
    ASSERT_TRUE(got) << got.error().text();
    Bytes plain = without_ranges(b, 0, b.size(), {{0x40 + 88, 4}, {0x40 + 152, 8}});
    // A size of 1000 is already a multiple of 8 and gets no padding; 1001 gets (8 - 1) % 8 = 7
    // zero bytes.
    plain.insert(plain.end(), (8 - size % 8) % 8, 0);
    EXPECT_EQ((*got)[0].second, crypto::digest(DigestAlgorithm::Sha256, plain)) << size;
  }
}

TEST(DigestPe, SignedImageDigestsLikeTheUnsignedOne) {
  // Synthetic: an odd-length image, then the same image padded and given a certificate table.
  TempDir dir;
  auto shape = test::simple_pe();
  shape.sections[0].raw_size = 0x101;
  Bytes unsigned_image = test::build_pe(shape);
  Bytes signed_image = unsigned_image;
  // (n + 7) / 8 * 8 rounds up to a multiple of 8, the padding the unsigned digest adds by itself.
  // The 24-byte table then starts on that boundary.
  signed_image.resize((signed_image.size() + 7) / 8 * 8, 0);
  const auto table = static_cast<std::uint32_t>(signed_image.size());
  signed_image.insert(signed_image.end(), 24, 0x5A);
  // The certificate entry's offset and size, and a CheckSum, are written; all are excluded from
  // the digest.
  test::put_u32(signed_image, 0x40 + 152, table);
  test::put_u32(signed_image, 0x40 + 156, 24);
  test::put_u32(signed_image, 0x40 + 88, 0x12345);
  const std::vector<DigestAlgorithm> all(kAllDigestAlgorithms.begin(), kAllDigestAlgorithms.end());
  auto a = digest_of(test::put_file(dir, "u", unsigned_image), all, digest_pe);
  auto b = digest_of(test::put_file(dir, "s", signed_image), all, digest_pe);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // And the fixture signed by an independent tool.
  auto c = digest_of(test::fixture_path("pe32.exe"), all, digest_pe);
  auto d = digest_of(test::fixture_path("pe32-signed.exe"), all, digest_pe);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c, *d);
}

TEST(DigestPe, EmptyRequestGivesEmptyList) {
  // An empty request gives an empty list, not an error.
  auto got = digest_of(test::fixture_path("pe64.exe"), {}, digest_pe);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(DigestPe, LayoutFailuresCarryTheirContext) {
  TempDir dir;
  auto shape = test::simple_pe();
  // An optional header of 0x80 bytes cannot hold the certificate table entry. The error keeps the
  // header-parsing prefix.
  shape.optional_header_size = 0x80;
  auto got = digest_of(test::put_file(dir, "short", test::build_pe(shape)),
                       std::vector{DigestAlgorithm::Sha256}, digest_pe);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "解析 PE 头: PE OptionalHeader 过短，容不下证书表数据目录项 (0x80)");
}

TEST(DigestCab, UnsignedCabinetDigestsAsItWillOnceSigned) {
  const std::vector<DigestAlgorithm> all(kAllDigestAlgorithms.begin(), kAllDigestAlgorithms.end());
  auto plain = digest_of(test::fixture_path("plain.cab"), all, digest_cab);
  auto signed_cab = digest_of(test::fixture_path("plain-signed.cab"), all, digest_cab);
  ASSERT_TRUE(plain && signed_cab) << (plain ? signed_cab.error().text() : plain.error().text());
  EXPECT_EQ(*plain, *signed_cab);
}

// plain.cab with a "next cabinet" name pair inserted after the fixed header.
Bytes with_next_cabinet(const std::string& next, const std::string& disk) {
  // The names go in at offset 36, so the cabinet size at 8 and the file-entry offset at 16 grow by
  // their length. The flags at 30 gain kCabNextCabinet, and each folder's 8-byte entry, counted at
  // 26, has its leading data offset moved.
  Bytes cab = test::read_fixture(("plain.cab"));
  Bytes names(next.begin(), next.end());
  names.push_back(0);
  names.insert(names.end(), disk.begin(), disk.end());
  names.push_back(0);
  const auto shift = static_cast<std::uint32_t>(names.size());
  cab.insert(cab.begin() + 36, names.begin(), names.end());
  test::put_u32(cab, 8, test::get_u32(cab, 8) + shift);
  test::put_u32(cab, 16, test::get_u32(cab, 16) + shift);
  test::put_u16(cab, 30, static_cast<std::uint16_t>(test::get_u16(cab, 30) | kCabNextCabinet));
  for (std::uint32_t f = 0; f < test::get_u16(cab, 26); ++f) {
    const std::uint64_t entry = 36 + shift + 8 * f;
    test::put_u32(cab, entry, test::get_u32(cab, entry) + shift);
  }
  return cab;
}

TEST(DigestCab, CabinetNamesAreSkippedAndPreviousCabinetsRefused) {
  TempDir dir;
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha256};
  auto a =
      digest_of(test::put_file(dir, "a.cab", with_next_cabinet("b.cab", "disk2")), ids, digest_cab);
  auto b =
      digest_of(test::put_file(dir, "b.cab", with_next_cabinet("c.cab", "disk3")), ids, digest_cab);
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  // The two cabinets differ only in their name pairs, so equal digests show the names are skipped.
  EXPECT_EQ(*a, *b);

  Bytes prev = test::read_fixture(("plain.cab"));
  // A previous-cabinet flag is refused, with the flag value shown in hex.
  test::put_u16(prev, 30, kCabPrevCabinet);
  auto refused = digest_of(test::put_file(dir, "p.cab", prev), ids, digest_cab);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "解析 CAB 头: 不支持多卷 CAB (flags=0x0001)");

  Bytes cut = test::read_fixture(("plain.cab"));
  test::put_u16(cut, 26, 0x7FFF);  // a folder table far past the file
  auto beyond = digest_of(test::put_file(dir, "f.cab", cut), ids, digest_cab);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "CAB 结构异常：CFFOLDER 越界");
}

TEST(HashFileSha256, HashesTheWholeFile) {
  auto got = hash_file_sha256(test::fixture_path("lib64.dll"));
  ASSERT_TRUE(got) << got.error().text();
  Bytes data = test::read_fixture(("lib64.dll"));
  // The result holds the file size and the digest as hex; a missing file gives an error.
  EXPECT_EQ(got->size, data.size());
  EXPECT_EQ(got->hex, encoding::hex(crypto::digest(DigestAlgorithm::Sha256, data)));
  EXPECT_FALSE(hash_file_sha256(test::fixture_path("missing")));
}

TEST(PeChecksum, OneFoldEqualsFoldingEveryStep) {
  std::mt19937 rng(3);
  // Sizes include 0, odd sizes and sizes past 65536.
  for (std::size_t size : {0u, 1u, 2u, 7u, 1001u, 65536u, 200003u}) {
    Bytes data(size);
    // OR-ing 0xF0 keeps the words large, so additions carry often.
    for (auto& c : data) c = static_cast<std::uint8_t>(rng() | 0xF0);  // many carries
    PeChecksum sum;
    std::size_t pos = 0;
    // Steps of 3, 1, 4096 and 7 end updates in the middle of 16-bit words; the rest goes in one
    // update.
    for (std::size_t step : {3u, 1u, 4096u, 7u}) {  // odd chunk edges split words
      const std::size_t n = std::min(step, data.size() - pos);
      sum.update(ByteView(data.data() + pos, n));
      pos += n;
    }
    sum.update(ByteView(data.data() + pos, data.size() - pos));
    // finish takes the file size, which the PE checksum adds after the folded sum.
    EXPECT_EQ(sum.finish(size), pe_checksum_fold_every_step(data, size)) << size;
  }
}

TEST(PeChecksum, MatchesTheChecksumsOfLinkedImages) {
  for (const char* name : {"pe32.exe", "pe64.exe", "lib64.dll", "pe32-signed.exe"}) {
    Bytes data = test::read_fixture(name);
    // The PE header's offset is at 60 and the CheckSum 88 past it. It is zeroed because the stored
    // value was computed with that field as zero.
    const std::uint64_t at = test::get_u32(data, 60) + 88;
    const std::uint32_t stored = test::get_u32(data, at);
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    PeChecksum sum;
    sum.update(data);
    EXPECT_EQ(sum.finish(data.size()), stored) << name;
  }
}

}  // namespace
}  // namespace tarvok

namespace tarvok {
namespace {

// Damaged cabinets end with a digest or a worded error; the sanitizer build catches any read out
// of bounds on the way.
TEST(DigestCab, DamagedCabinetsNeverReadOutOfBounds) {
  test::TempDir dir;
  std::mt19937 rng(9);
  for (const char* name : {"plain.cab", "plain-signed.cab"}) {
    const Bytes original = test::read_fixture(name);
    for (int round = 0; round < 100; ++round) {
      Bytes cab = original;
      // Each round changes 1 to 4 random bytes among the first 64, and any outcome is fine as long
      // as an error carries a root text.
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
        cab[rng() % 64] = static_cast<std::uint8_t>(rng());  // the header and the folder table
      }
      auto got = digest_of(test::put_file(dir, "c.cab", cab), std::vector{DigestAlgorithm::Sha1},
                           digest_cab);
      if (!got) {
        EXPECT_FALSE(got.error().root().empty());
      }
    }
  }
}

}  // namespace
}  // namespace tarvok
