#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct evp_md_st;

namespace tarvok {

// Numbered as the service numbers them.
enum class DigestAlgorithm : std::uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

inline constexpr std::array<DigestAlgorithm, 4> kAllDigestAlgorithms = {
    DigestAlgorithm::Sha1, DigestAlgorithm::Sha256, DigestAlgorithm::Sha384,
    DigestAlgorithm::Sha512};

// "sha1", "sha256", "sha384", "sha512".
std::string_view algorithm_name(DigestAlgorithm alg);
std::optional<DigestAlgorithm> algorithm_from_name(std::string_view name);
std::optional<DigestAlgorithm> algorithm_from_index(int index);
std::size_t digest_size(DigestAlgorithm alg);

namespace crypto {

// OpenSSL's message digest of an algorithm, for callers that use OpenSSL directly.
const evp_md_st* evp_md(DigestAlgorithm alg);

// Incremental hash; move-only.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm alg);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  DigestAlgorithm algorithm() const { return alg_; }
  void update(ByteView data);
  // Returns the digest; the hasher is reset for a new message.
  Bytes finish();

 private:
  struct Ctx;
  DigestAlgorithm alg_;
  std::unique_ptr<Ctx> ctx_;
};

Bytes digest(DigestAlgorithm alg, ByteView data);
std::array<std::uint8_t, 32> sha256_digest(ByteView data);
std::array<std::uint8_t, 16> md5(ByteView data);

class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(Md5Hasher&&) noexcept;
  Md5Hasher& operator=(Md5Hasher&&) noexcept;
  void update(ByteView data);
  std::array<std::uint8_t, 16> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// AES-256-CBC with PKCS#7 padding. Key 32 bytes, IV 16 bytes.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Refuses a wrong length or malformed padding.
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Fills the buffer from the OS random generator.
Status random_bytes(std::span<std::uint8_t> out);

bool constant_time_equal(ByteView a, ByteView b);

// Overwrites secrets in a way the compiler cannot drop; a text or byte buffer is emptied after.
void cleanse(std::span<std::uint8_t> bytes);
void cleanse(std::string& text);
void cleanse(Bytes& bytes);

}  // namespace crypto
}  // namespace tarvok
