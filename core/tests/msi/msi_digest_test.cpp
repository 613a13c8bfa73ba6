#include "authenticode/msi_digest.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/le.hpp"
#include "cfb_fixture.hpp"
#include "fixture_files.hpp"
#include "formats/cfb.hpp"

namespace tarvok {
namespace {

using test::CfbNode;
using test::storage;
using test::stream;

const std::vector<DigestAlgorithm> kSha256 = {DigestAlgorithm::Sha256};

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes digest(const Bytes& package) {
  auto got = digest_msi_bytes(package, kSha256);
  EXPECT_TRUE(got) << got.error().text();
  return got ? (*got)[0].second : Bytes{};
}

Bytes sha256_of(std::initializer_list<ByteView> parts) {
  crypto::Hasher h(DigestAlgorithm::Sha256);
  for (ByteView p : parts) h.update(p);
  return h.finish();
}

TEST(MsiDigest, HashesStreamsAndClassIdsInNameOrder) {
  test::CfbOptions options;
  options.root_clsid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CfbNode inner = storage("S", {stream("Y", filled(100, 9))});
  inner.clsid = {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2};
  const Bytes x = filled(300, 1);
  const Bytes package = test::build_cfb({stream("X", x), inner, stream("Empty", {})}, options);
  // "S" (53 00) sorts before "X" (58 00); the storage's class id follows its members.
  EXPECT_EQ(digest(package), sha256_of({filled(100, 9), inner.clsid, x, options.root_clsid}));
}

TEST(MsiDigest, StreamsAtTheCutoffComeFromRegularSectors) {
  for (std::size_t size : {4095u, 4096u, 9000u}) {
    const Bytes data = filled(size, 3);
    const Bytes package = test::build_cfb({stream("Data", data)});
    EXPECT_EQ(digest(package), sha256_of({data, Bytes(16, 0)})) << size;
  }
}

TEST(MsiDigest, RootSignatureStreamsAreLeftOut) {
  const Bytes base = test::build_cfb({stream("A", filled(50, 1))});
  const Bytes signed_package = test::build_cfb({stream("A", filled(50, 1)),
                                                stream("\x05"
                                                       "DigitalSignature",
                                                       filled(40, 2)),
                                                stream("\x05"
                                                       "MsiDigitalSignatureEx",
                                                       filled(20, 3))});
  EXPECT_EQ(digest(base), digest(signed_package));
  // The same names inside a storage are ordinary streams.
  const Bytes nested =
      test::build_cfb({stream("A", filled(50, 1)), storage("S", {stream("\x05"
                                                                        "DigitalSignature",
                                                                        filled(40, 2))})});
  const Bytes nested_empty = test::build_cfb({stream("A", filled(50, 1)), storage("S", {})});
  EXPECT_NE(digest(nested), digest(nested_empty));
}

TEST(MsiDigest, StoragesNestedTensOfThousandsDeepAreWalked) {
  const Bytes deep = test::build_deep_cfb(50'000);
  const DigestAlgorithm ids[] = {DigestAlgorithm::Sha256};
  auto digests = digest_msi_bytes(deep, ids);
  ASSERT_TRUE(digests) << digests.error().text();
  // No streams at all: the class ids, all zero, of the 50,000 storages and the root.
  EXPECT_EQ(digests->at(0).second, crypto::digest(DigestAlgorithm::Sha256, Bytes(16 * 50'001, 0)));
}

TEST(MsiDigest, EntryOrderComparesStoredBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
  };
  // Stored names end with their zero: "AB\0" sorts before "ABC\0"; U+0101 (01 01) before "a" (61
  // 00).
  const std::vector<Case> cases = {
      {"AB", "ABC", true}, {"ABC", "AB", false}, {"\xC4\x81", "a", true}, {"a", "B", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(msi_entry_order(cfb::encode_name(c.a), cfb::encode_name(c.b)), c.a_first);
  }
  // A name that is a prefix of the other without its zero: the longer comes first.
  const Bytes ab = {'A', 0, 'B', 0};
  const Bytes abc = {'A', 0, 'B', 0, 'C', 0};
  EXPECT_TRUE(msi_entry_order(abc, ab));
}

TEST(MsiDigest, FailuresCarryTheirContext) {
  auto not_cfb = digest_msi_bytes(Bytes(600, 0), kSha256);
  ASSERT_FALSE(not_cfb);
  EXPECT_EQ(not_cfb.error().text(), "解析 MSI 复合文件: 不是 OLE2/CFB 复合文件");

  Bytes package = test::build_cfb({stream("Big", filled(5000, 4))});
  const Bytes name = cfb::encode_name("Big");
  auto at = std::search(package.begin(), package.end(), name.begin(), name.end());
  ASSERT_NE(at, package.end());
  const auto entry = static_cast<std::size_t>(at - package.begin());
  Bytes longer = package;
  longer[entry + 121] = 0x20;  // a size of 8,192 + 136 bytes: more than its chain holds
  auto broken = digest_msi_bytes(longer, kSha256);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "解析 MSI 复合文件: 流 Big 数据不完整: 期望 8328 字节，实际 5120");

  package[entry + 116] = 0x77;  // start sector far past the file: the tables disagree
  auto refused = digest_msi_bytes(package, kSha256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("解析 MSI 复合文件: 流 Big 扇区 119 越界", 0), 0u)
      << refused.error().text();
}

}  // namespace
}  // namespace tarvok

namespace tarvok {
namespace {

// Damaged packages end with a digest or a worded error; the sanitizer build catches any read out
// of bounds on the way.
TEST(MsiDigest, DamagedPackagesNeverReadOutOfBounds) {
  std::mt19937 rng(5);
  for (const char* name : {"streams.msi", "nested.msi"}) {
    const Bytes original = test::read_fixture(name);
    for (int round = 0; round < 300; ++round) {
      Bytes package = original;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
        package[rng() % package.size()] = static_cast<std::uint8_t>(rng());
      }
      auto got = digest_msi_bytes(package, kSha256);
      if (!got) {
        EXPECT_FALSE(got.error().root().empty());
      }
    }
  }
}

}  // namespace
}  // namespace tarvok
