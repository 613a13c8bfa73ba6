/*
 * Checks the pieces that protect a sign request against known answers: the derived AES and MAC
 * keys, the sealed body and its MAC text, and the date prefix cut from an account's start date. It
 * also covers the nonce, IV and check code drawn from a random source. ScriptedRandom feeds chosen
 * blocks, so the nonce's skipping of bytes and the order of draws, IV first and nonce after, can
 * be traced exactly.
 */
#include "service/sign_request_protection.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace tarvok {
namespace {

using encoding::hex;

// Expected values were computed once with the openssl command line (md5, sha256, enc
// -aes-256-cbc, dgst -mac HMAC) from the inputs below and the default label "tarvok-sign-1".
constexpr std::string_view kIvText = "AAECAwQFBgcICQoLDA0ODw";  // bytes 00..0f
constexpr std::string_view kAccountKey = "3f2b8c1e-5a4d-4e7b-9c61-0d8e2f7a6b15";

// The same 16 bytes that kIvText writes out.
Bytes iv_bytes() {
  Bytes iv(16);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i);
  return iv;
}

TEST(SignProtection, LabelIsThirteenBytes) {
  // Matches the 13 characters of "tarvok-sign-1", the label the vectors below assume.
  EXPECT_EQ(sign_mac_label().size(), 13u);
}

TEST(SignProtection, KeyDerivationKnownAnswers) {
  ASSERT_EQ(sign_mac_label(), "tarvok-sign-1") << "vectors below assume the default label";
  struct Case {
    std::int64_t user_id;
    std::string_view date_prefix;
    std::string_view aes_key;
    std::string_view mac_key;
  };
  const Case cases[] = {
      {10086, "2024-03-01", "03a90f955f1b346a91df86ad9c50748fc71ab0f28cbc283397b4d2e5d5a446d8",
       "2aab822f8452703bb7fa8172db52e069d22f10a4fb9851a04b1c7631e5d1a62a"},
      // A negative id is written with its minus sign; no date contributes the MD5 of "".
      {-5, "", "ed4f8d6df0743660ac9813811a779b88a02f2a31aabc44bd7937a90f6fd72b0c",
       "141c54db5b7b6e1b03807de984dcd465f000bbb937679bc9666f9bce5caaad47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_id);
    const SignKeys keys = derive_sign_keys(kIvText, kAccountKey, c.user_id, c.date_prefix);
    EXPECT_EQ(hex(keys.aes_key), c.aes_key);
    EXPECT_EQ(hex(keys.mac_key), c.mac_key);
  }
}

TEST(SignProtection, SealKnownAnswersAndPaddingBlock) {
  const SignKeys keys = derive_sign_keys(kIvText, kAccountKey, 10086, "2024-03-01");
  struct Case {
    std::string_view body;
    std::string_view ciphertext;
    std::string_view mac_text;
  };
  // Both bodies begin with the same 16 bytes, {"userId":10086, so under one key and IV their first
  // ciphertext blocks agree, as the expected hex shows.
  const Case cases[] = {
      // 32 bytes: a whole block of padding follows.
      {R"({"userId":10086,"certId":7,"":1})",
       "4013f95af9280ca383fa608a2a3cbc34b92adacdc1fc93a12e0492051ef29a9361f6f2a24677e49e448763e9"
       "fffb0694",
       "uKJz_w0hTQ6V5NIo09cv35Z6Ypl9R5yzoFzYjQVOtsc"},
      // 33 bytes: also three blocks.
      {R"({"userId":10086,"certId":7,"a":1})",
       "4013f95af9280ca383fa608a2a3cbc3475e8e649266dca1c517ef5f3bb6fd300c96b99b12d710b0f72e4223b"
       "952981d2",
       "bwG9wGVdDKh_FCFn188LPj_uASAx4GkbGptfoFg2REI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    auto sealed = seal_sign_body(c.body, keys, iv_bytes());
    EXPECT_TRUE(sealed) << sealed.error().text();
    if (!sealed) continue;
    // Both bodies fill three 16-byte blocks: 32 bytes plus a whole block of padding, and 33 bytes
    // rounded up to 48.
    EXPECT_EQ(sealed->ciphertext.size(), 48u);
    EXPECT_EQ(hex(sealed->ciphertext), c.ciphertext);
    EXPECT_EQ(sealed->mac_text, c.mac_text);
    // 43 characters is 32 MAC bytes in base64url without padding.
    EXPECT_EQ(sealed->mac_text.size(), 43u);
    // The MAC covers the ciphertext alone.
    EXPECT_EQ(encoding::base64url(crypto::hmac_sha256(keys.mac_key, sealed->ciphertext)),
              sealed->mac_text);
  }
}

TEST(SignProtection, DatePrefixRules) {
  struct Case {
    std::optional<std::string> from;
    std::string_view expected;
  };
  // The prefix is the first ten bytes, counted as bytes: three 3-byte characters and "x" make
  // exactly ten. A cut inside a character, or fewer than ten bytes, gives an empty prefix.
  const Case cases[] = {
      {std::nullopt, ""},
      {"2024-03", ""},                        // shorter than 10 bytes
      {"2024-03-01", "2024-03-01"},           // exactly 10
      {"2024-03-01 08:00:00", "2024-03-01"},  // cut after 10
      {"2024-03-0\xc3\xa9xyz", ""},           // byte 10 sits inside "é"
      {"\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80xy", "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(account_date_prefix(c.from), c.expected) << c.from.value_or("<absent>");
  }
}

// Hands out scripted blocks in order and counts the draws.
struct ScriptedRandom {
  std::deque<Bytes> blocks;
  int draws = 0;
  RandomSource source() {
    return [this](std::span<std::uint8_t> out) -> Status {
      // Counted before anything can fail, so failed draws count too.
      ++draws;
      if (blocks.empty()) return fail("random source exhausted");
      // The block is taken before its size is checked, so a wrong-sized block still uses up a
      // draw.
      Bytes block = std::move(blocks.front());
      blocks.pop_front();
      if (block.size() != out.size()) return fail("scripted block has the wrong size");
      std::copy(block.begin(), block.end(), out.begin());
      return {};
    };
  }
};

TEST(SignProtection, NonceSkipsHighBytesAndDrawsAgain) {
  // 15 usable bytes (values 0..14 mapping to digits 0..9,0..4) among 17 bytes of 250..255.
  Bytes first;
  // Bytes 250 to 255 are skipped. The values 0 to 249 map evenly onto ten digits by their last
  // decimal digit, 25 values each.
  for (int i = 0; i < 17; ++i) first.push_back(static_cast<std::uint8_t>(250 + i % 6));
  for (int i = 0; i < 15; ++i) first.push_back(static_cast<std::uint8_t>(i));
  // Second draw: 249 is usable (digit 9), then 255 skipped, then digits from 123, 24, 37, 48.
  Bytes second = {249, 255, 123, 24, 37, 48, 7, 7, 7};
  // Padding with 1s makes a full 32-byte draw; the nonce has its 20 digits before they are
  // reached.
  second.resize(32, 1);
  ScriptedRandom random{{first, second}};
  auto nonce = draw_nonce(random.source());
  ASSERT_TRUE(nonce) << nonce.error().text();
  EXPECT_EQ(*nonce, "01234567890123493478");
  EXPECT_EQ(random.draws, 2);

  // Only the third block has usable bytes, each 19 giving digit 9, so the nonce takes three draws.
  ScriptedRandom unusable{{Bytes(32, 250), Bytes(32, 255), Bytes(32, 19)}};
  auto late = draw_nonce(unusable.source());
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, std::string(20, '9'));
  EXPECT_EQ(unusable.draws, 3);
}

TEST(SignProtection, RandomFailuresNameTheirValue) {
  ScriptedRandom none;
  auto iv_fail = draw_sign_protection(none.source());
  ASSERT_FALSE(iv_fail);
  // The IV is drawn first, so an empty source fails it before any nonce is tried.
  EXPECT_EQ(iv_fail.error().text(), "生成 IV 失败: random source exhausted");

  ScriptedRandom iv_only{{Bytes(16, 1)}};
  // One 16-byte block satisfies the IV; the nonce's draw then finds nothing left.
  auto nonce_fail = draw_sign_protection(iv_only.source());
  ASSERT_FALSE(nonce_fail);
  EXPECT_EQ(nonce_fail.error().text(), "生成 Nonce 失败: random source exhausted");
}

TEST(SignProtection, ProtectionValuesHaveTheirForms) {
  ScriptedRandom random{{iv_bytes(), Bytes(32, 11)}};
  auto p = draw_sign_protection(random.source());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->iv_text, kIvText);
  // Each byte 11 gives digit 1.
  EXPECT_EQ(p->nonce, std::string(20, '1'));
  EXPECT_EQ(nonce_check_code("01234567890123456789"), "GAYTEMZUGU3DOOBZGAYTEMZUGU3DOOBZ");

  // Real randomness: the lengths and alphabets hold for any draw.
  for (int i = 0; i < 20; ++i) {
    auto real =
        draw_sign_protection([](std::span<std::uint8_t> out) { return crypto::random_bytes(out); });
    ASSERT_TRUE(real);
    // 22 characters is 16 IV bytes in base64url without padding.
    EXPECT_EQ(real->iv_text.size(), 22u);
    EXPECT_EQ(real->nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(real->nonce.size(), 20u);
    EXPECT_EQ(real->check_code.size(), 32u);
    EXPECT_EQ(real->check_code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tarvok
