#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

// The 13-byte label mixed into the MAC key. A build setting, because the service must use the
// same value.
std::string_view sign_mac_label();

// Lower-case hexadecimal MD5 of the text's bytes.
std::string md5_hex(std::string_view text);

// The first 10 bytes of the account's start date, or "" when it is missing, shorter or would be
// cut inside a character.
std::string account_date_prefix(const std::optional<std::string>& account_from);

struct SignKeys {
  std::array<std::uint8_t, 32> aes_key{};
  std::array<std::uint8_t, 32> mac_key{};

  void cleanse();
};

// Both keys of one request; the service repeats this from the headers and its account data.
SignKeys derive_sign_keys(std::string_view iv_text, std::string_view account_key,
                          std::int64_t user_id, std::string_view date_prefix);

using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// Twenty decimal digits from uniform random bytes; bytes 250-255 are skipped so that every
// digit is equally likely.
Result<std::string> draw_nonce(const RandomSource& random);

// The nonce's digits in Base32, 32 characters.
std::string nonce_check_code(std::string_view nonce);

// What travels with one sign request besides the account key.
struct SignProtection {
  std::array<std::uint8_t, 16> iv{};
  std::string iv_text;  // URL-safe Base64, no padding
  std::string nonce;
  std::string check_code;
};

Result<SignProtection> draw_sign_protection(const RandomSource& random);

struct SealedBody {
  Bytes ciphertext;
  std::string mac_text;  // URL-safe Base64 of the HMAC-SHA256 over the ciphertext
};

Result<SealedBody> seal_sign_body(std::string_view body, const SignKeys& keys, ByteView iv);

}  // namespace tarvok
