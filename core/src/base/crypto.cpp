/*
 * Wraps OpenSSL for hashing, HMAC-SHA256 and AES-256-CBC, and adds OS randomness, constant-time
 * comparison and secret wiping. Hasher and Md5Hasher each own an EVP digest context through a
 * private Ctx. Every finish goes through finish_md, which reinitialises the context so the same
 * object can hash a next message. Hashing failures throw std::runtime_error, while AES and
 * random_bytes report failures as a Result.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include <stdexcept>

namespace tarvok {

std::string_view algorithm_name(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::Sha1:
      return "sha1";
    case DigestAlgorithm::Sha256:
      return "sha256";
    case DigestAlgorithm::Sha384:
      return "sha384";
    case DigestAlgorithm::Sha512:
      return "sha512";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a byte; such a
  // value is named as sha256.
  return "sha256";
}

std::optional<DigestAlgorithm> algorithm_from_name(std::string_view name) {
  for (DigestAlgorithm alg : kAllDigestAlgorithms) {
    if (algorithm_name(alg) == name) return alg;
  }
  return std::nullopt;
}

// Follows the enum's numbering: 0 gives Sha1 and 3 gives Sha512, while -1 or 4 give nullopt.
std::optional<DigestAlgorithm> algorithm_from_index(int index) {
  if (index < 0 || index > 3) return std::nullopt;
  return static_cast<DigestAlgorithm>(index);
}

std::size_t digest_size(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::Sha1:
      return 20;
    case DigestAlgorithm::Sha256:
      return 32;
    case DigestAlgorithm::Sha384:
      return 48;
    case DigestAlgorithm::Sha512:
      return 64;
  }
  return 0;
}

namespace crypto {

const EVP_MD* evp_md(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::Sha1:
      return EVP_sha1();
    case DigestAlgorithm::Sha256:
      return EVP_sha256();
    case DigestAlgorithm::Sha384:
      return EVP_sha384();
    case DigestAlgorithm::Sha512:
      return EVP_sha512();
  }
  // As in algorithm_name, an out-of-range value falls back to SHA-256.
  return EVP_sha256();
}

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_md_ctx(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw std::runtime_error("digest initialisation failed");
  }
  return ctx;
}

// The buffer is sized from the algorithm and trimmed to the length OpenSSL reports. Reinitialising
// right after the final step is what resets a hasher for a new message; a failure of either step
// throws.
Bytes finish_md(EVP_MD_CTX* ctx, const EVP_MD* md) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    throw std::runtime_error("digest finalisation failed");
  }
  out.resize(len);
  return out;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Decryption first refuses input that is not whole 16-byte blocks, since padded CBC ciphertext
// always is. The padding is checked in the final step, so a decrypt failure there is worded as bad
// padding.
Result<Bytes> aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
  if (key.size() != 32) return fail("AES-256 key must be 32 bytes");
  if (iv.size() != 16) return fail("AES IV must be 16 bytes");
  if (!encrypt && (in.empty() || in.size() % 16 != 0)) {
    return fail("ciphertext length is not a positive multiple of 16");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1) {
    return fail("AES initialisation failed");
  }
  // Sixteen spare bytes hold the padding that encryption adds: 32 bytes of plaintext become 48,
  // and 20 become 32. The vector is then trimmed to what was written.
  Bytes out(in.size() + 16);
  int len1 = 0;
  int len2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len1, in.data(), static_cast<int>(in.size())) != 1) {
    return fail("AES operation failed");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
    return fail(encrypt ? "AES operation failed" : "bad padding");
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

struct Hasher::Ctx {
  const EVP_MD* md;
  MdCtx ctx;
};

// The context is initialised here, so a failed OpenSSL setup throws from the constructor.
Hasher::Hasher(DigestAlgorithm alg)
    : alg_(alg), ctx_(new Ctx{evp_md(alg), new_md_ctx(evp_md(alg))}) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(ByteView data) {
  // An empty view returns before OpenSSL is called, so its possibly null pointer is never passed
  // on.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->ctx.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

Bytes Hasher::finish() {
  return finish_md(ctx_->ctx.get(), ctx_->md);
}

Bytes digest(DigestAlgorithm alg, ByteView data) {
  Hasher h(alg);
  h.update(data);
  return h.finish();
}

// SHA-256 always yields 32 bytes, so the copy fills the array exactly.
std::array<std::uint8_t, 32> sha256_digest(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  Bytes d = digest(DigestAlgorithm::Sha256, data);
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

struct Md5Hasher::Ctx {
  MdCtx ctx;
};

Md5Hasher::Md5Hasher() : ctx_(new Ctx{new_md_ctx(EVP_md5())}) {}
Md5Hasher::~Md5Hasher() = default;
Md5Hasher::Md5Hasher(Md5Hasher&&) noexcept = default;
Md5Hasher& Md5Hasher::operator=(Md5Hasher&&) noexcept = default;

void Md5Hasher::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_->ctx.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

std::array<std::uint8_t, 16> Md5Hasher::finish() {
  std::array<std::uint8_t, 16> out{};
  Bytes d = finish_md(ctx_->ctx.get(), EVP_md5());
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) {
  Md5Hasher h;
  h.update(data);
  return h.finish();
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // An empty key or message is replaced by a pointer to this static byte, so HMAC never sees a
  // null pointer. Its length stays 0, so the byte is not hashed.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return out;
}

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return aes_cbc(true, key, iv, plaintext);
}

Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  return aes_cbc(false, key, iv, ciphertext);
}

// getrandom may fill fewer bytes than asked, so the loop resumes at the filled offset. An
// interrupted call retries, and any other errno becomes an os_error.
Status random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("OS random generator failed", errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// Lengths are compared plainly first; for equal non-empty lengths, CRYPTO_memcmp takes the same
// time wherever the bytes differ.
bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void cleanse(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The text is wiped before clear, because clear alone need not overwrite the old characters.
void cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void cleanse(Bytes& bytes) {
  cleanse(std::span<std::uint8_t>(bytes));
  bytes.clear();
}

}  // namespace crypto
}  // namespace tarvok
