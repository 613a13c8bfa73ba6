/*
 * Checks the base crypto and encoding wrappers against known answers. It covers digests of "abc"
 * for each algorithm and MD5, incremental hashing, algorithm name and index mapping, and
 * HMAC-SHA256. It also covers AES-256-CBC with padding, random bytes, constant-time comparison,
 * and the base64, base64url, base32 and hex encoders with their strict decoders.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace tarvok {
namespace {

using encoding::hex;

TEST(Digest, KnownAnswersForAbc) {
  struct Case {
    DigestAlgorithm alg;
    const char* expected;
  };
  // Expected digests are lowercase hex; the long ones are split into adjacent literals that join
  // into one string.
  const Case cases[] = {
      {DigestAlgorithm::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::Sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
      {DigestAlgorithm::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "e"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(algorithm_name(c.alg));
    EXPECT_EQ(hex(crypto::digest(c.alg, as_bytes("abc"))), c.expected);
    // The digest's length must equal what digest_size reports for the algorithm.
    EXPECT_EQ(crypto::digest(c.alg, as_bytes("abc")).size(), digest_size(c.alg));
  }
  EXPECT_EQ(hex(crypto::md5(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, IncrementalEqualsOneShotAndResetsAfterFinish) {
  crypto::Hasher h(DigestAlgorithm::Sha256);
  h.update(as_bytes("a"));
  // Feeding an empty span changes nothing.
  h.update(as_bytes(""));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), crypto::digest(DigestAlgorithm::Sha256, as_bytes("abc")));
  // After finish the hasher starts fresh, so hashing "abc" again gives the same digest.
  h.update(as_bytes("abc"));
  EXPECT_EQ(h.finish(), crypto::digest(DigestAlgorithm::Sha256, as_bytes("abc")));
}

TEST(Digest, NamesAndIndicesRoundTrip) {
  // Indices 0 to 3 map to algorithms whose enum value equals the index, and each name maps back to
  // its algorithm.
  for (int i = 0; i < 4; ++i) {
    auto alg = algorithm_from_index(i);
    ASSERT_TRUE(alg);
    EXPECT_EQ(static_cast<int>(*alg), i);
    EXPECT_EQ(algorithm_from_name(algorithm_name(*alg)), alg);
  }
  EXPECT_FALSE(algorithm_from_index(4));
  // Names are matched exactly, and a spelling that is not listed is refused.
  EXPECT_FALSE(algorithm_from_name("SHA256"));
}

TEST(Hmac, Rfc4231Case2) {
  EXPECT_EQ(hex(crypto::hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Aes, Sp80038aFirstBlockAndPaddingRoundTrip) {
  Bytes key =
      *encoding::from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes iv = *encoding::from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = *encoding::from_hex("6bc1bee22e409f96e93d7e117393172a");
  auto ct = crypto::aes256_cbc_encrypt(key, iv, plain);
  ASSERT_TRUE(ct);
  ASSERT_EQ(ct->size(), 32u);  // a full block of padding follows an aligned message
  // Only the first block is compared with the known vector, since the second block is padding.
  EXPECT_EQ(hex(ByteView(*ct).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  auto back = crypto::aes256_cbc_decrypt(key, iv, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);

  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32u, 33u}) {
    Bytes msg(n, 0x5a);
    auto enc = crypto::aes256_cbc_encrypt(key, iv, msg);
    ASSERT_TRUE(enc);
    // The padded size is the next multiple of 16 above n, so 0 and 15 give 16, while 16 and 17
    // give 32.
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(*crypto::aes256_cbc_decrypt(key, iv, *enc), msg);
  }
}

TEST(Aes, RefusesBadInput) {
  Bytes key(32, 1), iv(16, 2);
  // Refused inputs: a 31-byte key, a 15-byte IV, ciphertext that is not a whole number of blocks,
  // and empty ciphertext.
  EXPECT_FALSE(crypto::aes256_cbc_encrypt(Bytes(31, 1), iv, Bytes(3)));
  EXPECT_FALSE(crypto::aes256_cbc_encrypt(key, Bytes(15), Bytes(3)));
  EXPECT_FALSE(crypto::aes256_cbc_decrypt(key, iv, Bytes(17)));
  EXPECT_FALSE(crypto::aes256_cbc_decrypt(key, iv, Bytes{}));
  auto ct = *crypto::aes256_cbc_encrypt(key, iv, as_bytes("hello"));
  ct.back() ^= 0x01;  // corrupts the padding of the last block
  EXPECT_FALSE(crypto::aes256_cbc_decrypt(key, iv, ct));
}

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::random_bytes(a));
  ASSERT_TRUE(crypto::random_bytes(b));
  // Two 32-byte draws matching would be vanishingly unlikely.
  EXPECT_NE(a, b);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(crypto::constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(crypto::constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(crypto::constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(crypto::constant_time_equal(ByteView{}, ByteView{}));
}

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b64url;
    const char* b32;
  };
  // The base64url and base32 forms carry no trailing padding.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "MY"},
      {"fo", "Zm8=", "Zm8", "MZXQ"},
      {"foo", "Zm9v", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b64url);
    EXPECT_EQ(encoding::base64(as_bytes(c.in)), c.b64);
    EXPECT_EQ(encoding::base64url(as_bytes(c.in)), c.b64url);
    EXPECT_EQ(encoding::base32(as_bytes(c.in)), c.b32);
    EXPECT_EQ(encoding::from_base64(c.b64), to_bytes(c.in)) << c.b64;
    EXPECT_EQ(encoding::from_base64url(c.b64url), to_bytes(c.in));
  }
  // These bytes split into the sextets 62, 63, 62, 63, the only values where the two alphabets
  // differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encoding::base64(high), "+/+/");
  EXPECT_EQ(encoding::base64url(high), "-_-_");
}

TEST(Encoding, StrictDecodingRefusesMalformedText) {
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm 9v", "-_-_", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(encoding::from_base64(bad)) << bad;
  }
  // The url decoder refuses padding, nonzero trailing bits, a lone character and the standard
  // alphabet.
  for (const char* bad : {"Zg==", "Zh", "Z", "+/+/", "Zm9v="}) {
    EXPECT_FALSE(encoding::from_base64url(bad)) << bad;
  }
  // Hex accepts mixed case and refuses odd lengths and non-hex digits.
  EXPECT_EQ(encoding::from_hex("00fFa0"), (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(encoding::from_hex("abc"));
  EXPECT_FALSE(encoding::from_hex("zz"));
}

}  // namespace
}  // namespace tarvok
