#pragma once

// A throw-away PKI made in-process for tests: a root, an intermediate under it, and leaves under
// the intermediate. Keys are fresh for every process; nothing here is a secret.
//
//   const auto& pki = test::TestPki::shared();      // the committed test PKI, thread-safe
//   pki.code_signing().cert_der();                      // DER of the certificate
//   pki.code_signing().key;                             // EVP_PKEY* for OpenSSL calls
//   test::sign(pki.code_signing(), DigestAlgorithm::Sha256, message);  // PKCS#1 v1.5
//   pki.write_files(dir);                               // PEM files for command-line tools
//
// Leaves (all valid 2020-01-01 to 2049-12-31):
//   code_signing  RSA 2048, EKU codeSigning
//   tsa           RSA 2048, critical EKU timeStamping (what an RFC 3161 signer needs)
//   weak_rsa1024  RSA 1024, EKU codeSigning
//   ec            EC P-256, EKU codeSigning

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tarvok::test {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Identity {
  std::string name;  // short file-name stem, e.g. "codesign"
  PkeyPtr key_owner;
  X509Ptr cert_owner;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  const Identity* issuer = nullptr;  // null for the root

  Bytes cert_der() const;
  std::string cert_pem() const;
  Bytes key_der() const;        // PKCS#8
  std::string key_pem() const;  // PKCS#8, unencrypted
  // The chain above this identity, nearest issuer first, root included.
  std::vector<const Identity*> chain() const;
};

class TestPki {
 public:
  // The process-wide PKI: the one committed under tests/fixtures/pki (made by make() and
  // write_files(); the signature fixtures are signed with it), loaded on first use. Loading
  // instead of generating keeps each test process from spending most of a second on RSA keys.
  static const TestPki& shared();
  // A fresh, independent PKI (a second, unrelated root; or new fixture files).
  static std::unique_ptr<TestPki> make();
  // Reads what write_files() wrote.
  static Result<std::unique_ptr<TestPki>> load(const std::filesystem::path& dir);

  const Identity& root() const { return root_; }
  const Identity& intermediate() const { return intermediate_; }
  const Identity& code_signing() const { return code_signing_; }
  const Identity& tsa() const { return tsa_; }
  const Identity& weak_rsa1024() const { return weak_rsa1024_; }
  const Identity& ec() const { return ec_; }

  // Writes PEM files into dir (created when missing): for every identity <name>.pem and
  // <name>.key (names root, intermediate, codesign, tsa, weak1024, ec); ca-chain.pem
  // (intermediate + root); for each leaf <name>-chain.pem (leaf + intermediate).
  Status write_files(const std::filesystem::path& dir) const;

 private:
  TestPki() = default;
  Identity root_, intermediate_, code_signing_, tsa_, weak_rsa1024_, ec_;
};

// RSASSA-PKCS1-v1_5 (or ECDSA for an EC key) over message with the given hash.
Bytes sign(const Identity& signer, DigestAlgorithm alg, ByteView message);

}  // namespace tarvok::test
