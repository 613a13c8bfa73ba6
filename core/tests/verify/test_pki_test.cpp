// The test PKI and token maker are what every signature test here stands on: check them against
// OpenSSL's own verifiers so a broken helper cannot make the other tests pass for the wrong reason.
#include "pki/test_pki.hpp"

#include <ctime>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "formats/der.hpp"
#include "pki/timestamp_token.hpp"

namespace tarvok::test {
namespace {

// Deleter for std::unique_ptr, so each store made by trust_root is freed with X509_STORE_free when
// its owner goes out of scope or is released to another owner.
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

// Builds a store that trusts the root certificate alone. The intermediate never goes into it, so
// each check below has to get the intermediate some other way: as an untrusted extra, as a
// certificate handed to the verify context, or from inside the token.
std::unique_ptr<X509_STORE, StoreFree> trust_root(const TestPki& pki) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), pki.root().cert);
  return store;
}

// Checks each leaf identity as OpenSSL sees it. Its chain must verify to the root with the
// intermediate supplied as untrusted, it must carry exactly its one extended key usage, and its
// key must have the expected size. Its chain() must have two entries with the root last. The TSA's
// key usage must be critical and the EC identity must hold an EC key.
void expect_sound_pki(const TestPki& pki) {
  auto store = trust_root(pki);
  struct Case {
    const Identity* id;
    int purpose;
    int bits;
  };
  // X509_get_extended_key_usage returns a bitmask of XKU_ flags, so equality with one flag means
  // that purpose and no other. For the EC key, 256 is the curve size in bits, not an RSA modulus
  // length.
  for (const Case& c :
       {Case{&pki.code_signing(), XKU_CODE_SIGN, 2048}, Case{&pki.tsa(), XKU_TIMESTAMP, 2048},
        Case{&pki.weak_rsa1024(), XKU_CODE_SIGN, 1024}, Case{&pki.ec(), XKU_CODE_SIGN, 256}}) {
    // sk_X509_free frees only the stack and not the certificates on it, so the intermediate owned
    // by the PKI survives each loop pass.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, pki.intermediate().cert);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store.get(), c.id->cert, untrusted);
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << c.id->name << ": " << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    EXPECT_EQ(X509_get_extended_key_usage(c.id->cert), static_cast<uint32_t>(c.purpose))
        << c.id->name;
    EXPECT_EQ(EVP_PKEY_get_bits(c.id->key), c.bits) << c.id->name;
    ASSERT_EQ(c.id->chain().size(), 2u);
    EXPECT_EQ(c.id->chain()[1], &pki.root());
  }
  // X509_get_ext_d2i sets crit to 1 when the extension is marked critical. The decoded value is
  // needed only to show that the extension exists, so it is freed at once.
  int crit = 0;
  EXTENDED_KEY_USAGE* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(pki.tsa().cert, NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(crit, 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(pki.ec().key), EVP_PKEY_EC);
}

// Running the same checks on a newly made PKI catches a maker that has drifted from the committed
// one.
TEST(TestPki, LeavesChainToTheRootWithTheirPurposes) {
  // The committed one, and a fresh one as the fixture tool makes it.
  expect_sound_pki(TestPki::shared());
  expect_sound_pki(*TestPki::make());
}

TEST(TestPki, DerAndPemAgreeAndFilesAreWritten) {
  const TestPki& pki = TestPki::shared();
  // The certificate DER must round-trip byte for byte through our own parser and encoder. The PEM
  // form must read back in OpenSSL as the same certificate.
  Bytes der = pki.code_signing().cert_der();
  auto node = der::parse_der(der);
  ASSERT_TRUE(node);
  EXPECT_EQ(der::encode_der_node(*node), der);

  std::string pem = pki.code_signing().cert_pem();
  // A memory BIO is a read-only view over the string. It is freed right after the read, and the
  // X509 it produced stays valid.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* back = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_cmp(back, pki.code_signing().cert), 0);
  X509_free(back);

  // The process id in the directory name keeps parallel test runs from writing into each other's
  // files. The directory is removed at the end.
  auto dir = std::filesystem::temp_directory_path() / ("tarvok-pki-" + std::to_string(::getpid()));
  ASSERT_TRUE(pki.write_files(dir));
  for (const char* name :
       {"root.pem", "intermediate.pem", "ca-chain.pem", "codesign.pem", "codesign.key",
        "codesign-chain.pem", "tsa.pem", "tsa.key", "weak1024.pem", "ec.key"}) {
    // Any file under 100 bytes counts as empty or truncated; a real PEM certificate or key is
    // always larger than that.
    EXPECT_GT(std::filesystem::file_size(dir / name), 100u) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(TimestampToken, VerifiesWithOpenSslAgainstTheImprintAndChain) {
  const TestPki& pki = TestPki::shared();
  Bytes message = to_bytes("signature value bytes");
  for (DigestAlgorithm alg : kAllDigestAlgorithms) {
    TokenOptions options;
    options.imprint_algorithm = alg;
    options.nonce = 0x1234;
    // The imprint algorithm changes with each pass, so OpenSSL has to accept tokens made for every
    // digest the code supports.
    Bytes token = make_timestamp_token(message, options);

    auto node = der::parse_der(token);
    ASSERT_TRUE(node);
    EXPECT_EQ(der::encode_der_node(*node), token);

    const unsigned char* p = token.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
    ASSERT_NE(p7, nullptr);
    TS_VERIFY_CTX* vctx = TS_VERIFY_CTX_new();
    Bytes imprint = crypto::digest(alg, message);
    TS_VERIFY_CTX_set_flags(vctx, TS_VFY_IMPRINT | TS_VFY_SIGNATURE | TS_VFY_SIGNER);
    // TS_VERIFY_CTX_set_imprint takes ownership of its buffer and frees it together with the
    // context. It therefore gets an OpenSSL-allocated copy, not the vector's storage.
    unsigned char* imprint_copy =
        static_cast<unsigned char*>(OPENSSL_memdup(imprint.data(), imprint.size()));
    TS_VERIFY_CTX_set_imprint(vctx, imprint_copy, static_cast<long>(imprint.size()));
    // release() hands the store to the context, which frees it in TS_VERIFY_CTX_free.
    TS_VERIFY_CTX_set_store(vctx, trust_root(pki).release());
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The context owns this stack and frees the certificates on it, so a duplicate is pushed and
    // the PKI's own intermediate is left alone.
    sk_X509_push(certs, X509_dup(pki.intermediate().cert));
    TS_VERIFY_CTX_set_certs(vctx, certs);
    EXPECT_EQ(TS_RESP_verify_token(vctx, p7), 1) << algorithm_name(alg);
    TS_VERIFY_CTX_free(vctx);
    PKCS7_free(p7);
  }
}

// A verifier that trusts only the root, as `osslsigncode verify -TSA-CAfile root.pem` does, needs
// the token to carry the chain; and without a given time the token says now, as a real one would.
TEST(TimestampToken, CarriesItsChainAndTheCurrentTime) {
  const TestPki& pki = TestPki::shared();
  Bytes message = to_bytes("signature value bytes");
  const std::time_t before = std::time(nullptr);
  Bytes token = make_timestamp_token(message);
  const std::time_t after = std::time(nullptr);

  const unsigned char* p = token.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
  ASSERT_NE(p7, nullptr);
  TS_VERIFY_CTX* vctx = TS_VERIFY_CTX_new();
  // No imprint and no extra certificates are set here. The signer check can only reach the root if
  // the token carries the intermediate itself.
  TS_VERIFY_CTX_set_flags(vctx, TS_VFY_SIGNATURE | TS_VFY_SIGNER);
  TS_VERIFY_CTX_set_store(vctx, trust_root(pki).release());
  EXPECT_EQ(TS_RESP_verify_token(vctx, p7), 1);
  TS_VERIFY_CTX_free(vctx);

  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(p7);
  ASSERT_NE(info, nullptr);
  int days = 0;
  int seconds = 0;
  ASN1_TIME* start = ASN1_TIME_set(nullptr, before);
  // Measures the time from start to the token time. For a token stamped "now", that span must lie
  // between zero and after - before. If both time() calls fall in the same second, for example,
  // the span must be exactly 0.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, TS_TST_INFO_get_time(info)), 1);
  EXPECT_EQ(days, 0);
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, after - before);
  ASN1_TIME_free(start);
  TS_TST_INFO_free(info);
  PKCS7_free(p7);
}

TEST(TimestampToken, ReplyAnswersTheRequestWithItsNonce) {
  // Build a request the way a client would and read the reply back with OpenSSL.
  TS_REQ* req = TS_REQ_new();
  TS_MSG_IMPRINT* msg = TS_MSG_IMPRINT_new();
  X509_ALGOR* algor = X509_ALGOR_new();
  X509_ALGOR_set_md(algor, EVP_sha256());
  TS_MSG_IMPRINT_set_algo(msg, algor);
  Bytes imprint = crypto::digest(DigestAlgorithm::Sha256, to_bytes("x"));
  TS_MSG_IMPRINT_set_msg(msg, imprint.data(), static_cast<int>(imprint.size()));
  TS_REQ_set_version(req, 1);
  TS_REQ_set_msg_imprint(req, msg);
  ASN1_INTEGER* nonce = ASN1_INTEGER_new();
  ASN1_INTEGER_set(nonce, 987654);
  TS_REQ_set_nonce(req, nonce);
  TS_REQ_set_cert_req(req, 1);
  unsigned char* der = nullptr;
  // When the output pointer is null, i2d_TS_REQ allocates the buffer. That buffer is copied into
  // the request and then released with OPENSSL_free.
  int n = i2d_TS_REQ(req, &der);
  Bytes request(der, der + n);
  OPENSSL_free(der);

  TokenOptions options;
  // A fixed time and serial let the reply be compared exactly, not within a range.
  options.time = 1'800'000'000;
  options.serial = 77;
  Bytes reply = make_timestamp_reply(request, options);
  const unsigned char* p = reply.data();
  TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size()));
  ASSERT_NE(resp, nullptr);
  // In an RFC 3161 PKIStatus, 0 means granted; the rejection below expects 2.
  EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))), 0);
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_nonce(info)), 987654);
  EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(info)), 77);
  ASN1_TIME* expected = ASN1_TIME_set(nullptr, 1'800'000'000);
  EXPECT_EQ(ASN1_TIME_compare(TS_TST_INFO_get_time(info), expected), 0);
  ASN1_TIME_free(expected);

  // OpenSSL's own check of nonce and imprint against the request.
  TS_VERIFY_CTX* vctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
  TS_VERIFY_CTX_set_flags(vctx, TS_VFY_NONCE | TS_VFY_IMPRINT | TS_VFY_VERSION);
  EXPECT_EQ(TS_RESP_verify_response(vctx, resp), 1);
  TS_VERIFY_CTX_free(vctx);
  TS_RESP_free(resp);
  TS_REQ_free(req);
  // The TS setters used above stored their own copies of the imprint, algorithm and nonce, so the
  // originals are freed separately here.
  TS_MSG_IMPRINT_free(msg);
  X509_ALGOR_free(algor);
  ASN1_INTEGER_free(nonce);

  // Garbage gets a rejection, not a crash.
  Bytes junk = make_timestamp_reply(to_bytes("not a request"));
  p = junk.data();
  TS_RESP* rejected = d2i_TS_RESP(nullptr, &p, static_cast<long>(junk.size()));
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(rejected))), 2);
  TS_RESP_free(rejected);
}

}  // namespace
}  // namespace tarvok::test
