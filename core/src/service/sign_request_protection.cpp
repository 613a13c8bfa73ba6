/*
 * Draws the IV, nonce and check code that protect a sign request, derives the request's AES and
 * MAC keys, and encrypts and authenticates the body. draw_sign_protection runs first, and its
 * URL-safe IV text feeds derive_sign_keys. seal_sign_body then uses the keys and the raw IV for
 * AES-256-CBC, followed by an HMAC-SHA256 over the ciphertext.
 */
#include "service/sign_request_protection.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

#ifndef TARVOK_SIGN_MAC_LABEL
#error "TARVOK_SIGN_MAC_LABEL must be set by the build"
#endif

namespace tarvok {
namespace {

constexpr std::string_view kMacLabel = TARVOK_SIGN_MAC_LABEL;
// A build label of any length other than 13 bytes stops compilation.
static_assert(kMacLabel.size() == 13, "the MAC-key label has 13 bytes");

constexpr std::size_t kNonceDigits = 20;
constexpr std::size_t kNonceDraw = 32;

}  // namespace

std::string_view sign_mac_label() {
  return kMacLabel;
}

std::string md5_hex(std::string_view text) {
  return encoding::hex(crypto::md5(as_bytes(text)));
}

std::string account_date_prefix(const std::optional<std::string>& account_from) {
  // A value of exactly 10 bytes is returned whole; a missing or shorter one gives an empty prefix,
  // which still enters the key material as the MD5 of empty text.
  if (!account_from || account_from->size() < 10) return {};
  const std::string& from = *account_from;
  // A continuation byte after the cut means the 10th byte is inside a character.
  if (from.size() > 10 && (static_cast<unsigned char>(from[10]) & 0xC0) == 0x80) return {};
  return from.substr(0, 10);
}

void SignKeys::cleanse() {
  crypto::cleanse(aes_key);
  crypto::cleanse(mac_key);
}

SignKeys derive_sign_keys(std::string_view iv_text, std::string_view account_key,
                          std::int64_t user_id, std::string_view date_prefix) {
  // Each part becomes 32 hex characters, so the material is always 128 characters long. The AES
  // key is the SHA-256 of that material, and the MAC key is the SHA-256 of the AES key followed by
  // the label.
  std::string material = md5_hex(iv_text) + md5_hex(account_key) +
                         md5_hex(fmt::format("{}", user_id)) + md5_hex(date_prefix);
  SignKeys keys;
  keys.aes_key = crypto::sha256_digest(as_bytes(material));
  Bytes mac_input(keys.aes_key.begin(), keys.aes_key.end());
  mac_input.insert(mac_input.end(), kMacLabel.begin(), kMacLabel.end());
  keys.mac_key = crypto::sha256_digest(mac_input);
  crypto::cleanse(material);
  crypto::cleanse(mac_input);
  return keys;
}

Result<std::string> draw_nonce(const RandomSource& random) {
  std::string nonce;
  std::array<std::uint8_t, kNonceDraw> pool{};
  // Keeping bytes 0 to 249 leaves 25 values per digit. A 32-byte pool usually yields all 20
  // digits, and another draw happens only when too many bytes were rejected.
  while (nonce.size() < kNonceDigits) {
    if (Status drawn = random(pool); !drawn) {
      return fail(std::move(drawn.error()).context("生成 Nonce 失败"));
    }
    for (std::uint8_t byte : pool) {
      if (byte >= 250) continue;
      nonce.push_back(static_cast<char>('0' + byte % 10));
      if (nonce.size() == kNonceDigits) break;
    }
  }
  return nonce;
}

std::string nonce_check_code(std::string_view nonce) {
  return encoding::base32(as_bytes(nonce));
}

Result<SignProtection> draw_sign_protection(const RandomSource& random) {
  SignProtection p;
  // The 16-byte IV is used raw for encryption, while its URL-safe text goes into a header and into
  // the key material.
  if (Status drawn = random(p.iv); !drawn) {
    return fail(std::move(drawn.error()).context("生成 IV 失败"));
  }
  p.iv_text = encoding::base64url(p.iv);
  TRY_ASSIGN(p.nonce, draw_nonce(random));
  p.check_code = nonce_check_code(p.nonce);
  return p;
}

Result<SealedBody> seal_sign_body(std::string_view body, const SignKeys& keys, ByteView iv) {
  SealedBody sealed;
  TRY_ASSIGN(sealed.ciphertext, crypto::aes256_cbc_encrypt(keys.aes_key, iv, as_bytes(body)));
  // The MAC covers the ciphertext rather than the plaintext, so it can be checked before
  // decrypting.
  sealed.mac_text = encoding::base64url(crypto::hmac_sha256(keys.mac_key, sealed.ciphertext));
  return sealed;
}

}  // namespace tarvok
