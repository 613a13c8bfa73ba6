/*
 * Checks that signatures made by sign_template for unsigned PE templates pass OpenSSL's own PKCS#7
 * verification for each of four digest algorithms. It also checks that they still pass after a
 * timestamp token and a second signature are added to the primary signer. expect_openssl_verifies
 * parses with d2i_PKCS7, finds the one signer's certificate, then digests the encapsulated content
 * through a BIO chain that PKCS7_signatureVerify checks. add_to_primary edits the project's own
 * parsed DER tree and re-encodes it.
 */
#include "pki/authenticode_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include "authenticode/pkcs7.hpp"
#include "base/encoding.hpp"
#include "pki/timestamp_token.hpp"

namespace tarvok::test {
namespace {

// An unsigned PE signing template for SHA-256 around the given 32-byte digest.
Bytes pe_template(std::uint8_t fill) {
  Bytes t = *encoding::from_hex(
      "3081930609"
      "2a864886f70d010702a0818530818202010131003079060a2b0601040182370201"
      "04a06b3069303406"
      "0a2b06010401823702010f3026030207"
      "80a020a21e801c003c003c003c004f0062"
      "0073006f006c006500740065003e003e003e3031300d0609608648016503040201050004"
      "20");
  // The fill byte repeated 32 times fills the digest field, so different fill values give
  // different templates to sign.
  t.insert(t.end(), 32, fill);
  t.push_back(0x31);
  t.push_back(0x00);
  return t;
}

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Checks the signature with OpenSSL's own PKCS#7 code: parse, find the signer, and verify the
// signed attributes (including the message digest over the content's value octets).
void expect_openssl_verifies(const Bytes& sig, DigestAlgorithm alg) {
  const unsigned char* p = sig.data();
  std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(sig.size())));
  ASSERT_TRUE(p7) << "OpenSSL cannot parse the signature";
  // d2i_PKCS7 advances p past what it parsed; ending exactly at the end of sig shows the blob has
  // no trailing bytes.
  ASSERT_EQ(p, sig.data() + sig.size());
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 1);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // The signer is matched to a certificate in the embedded set by issuer and serial, and that
  // certificate must be the shared test PKI's code-signing one.
  X509* cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                              si->issuer_and_serial->serial);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_cmp(cert, TestPki::shared().code_signing().cert), 0);

  auto parsed = parse_pkcs7(sig);
  ASSERT_TRUE(parsed);
  const der::DerNode* content =
      der::der_node_at_path(*parsed, {1, 0, 2, 1, 0});  // SignedData.encap.[0].content
  ASSERT_NE(content, nullptr);
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm_name(alg)).c_str());
  BIO* mem =
      BIO_new_mem_buf(content->content().data(), static_cast<int>(content->content().size()));
  // Reading the memory BIO through a digest BIO to its end leaves the running digest in mdbio,
  // which PKCS7_signatureVerify compares with the signed messageDigest attribute.
  BIO* mdbio = BIO_new(BIO_f_md());
  BIO_set_md(mdbio, md);
  BIO_push(mdbio, mem);
  char buf[256];
  // The bytes read are discarded; only the digest state kept in mdbio matters.
  while (BIO_read(mdbio, buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(PKCS7_signatureVerify(mdbio, p7.get(), si, cert), 1);
  // Frees the pushed memory BIO along with mdbio.
  BIO_free_all(mdbio);
}

SignerOptions with_digest(DigestAlgorithm alg) {
  SignerOptions o;
  o.digest = alg;
  return o;
}

Bytes add_to_primary(const Bytes& sig, std::string_view oid, const Bytes& value) {
  auto root = parse_pkcs7(sig);
  EXPECT_TRUE(root);
  // Index 4 under SignedData, first child: the primary signer, whose unauthenticated attributes
  // lie outside the signed data, so adding one leaves the signature valid.
  der::DerNode* signer = der::der_node_at_path(*root, {1, 0, 4, 0});
  EXPECT_NE(signer, nullptr);
  EXPECT_TRUE(add_unauthenticated_attribute(*signer, oid, value));
  return der::encode_der_node(*root);
}

// What the fake service hands back must be a signature OpenSSL itself accepts, not only ours.
TEST(AuthenticodeSigner, SignaturesOfTemplatesVerifyWithOpenSsl) {
  // The same fill is used for every algorithm; only the digest changes.
  for (DigestAlgorithm alg : {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256,
                              DigestAlgorithm::Sha384, DigestAlgorithm::Sha512}) {
    auto sig = sign_template(pe_template(0x5a), with_digest(alg));
    ASSERT_TRUE(sig) << sig.error().text();
    expect_openssl_verifies(*sig, alg);
  }
}

TEST(AuthenticodeSigner, NestedAndTimeStampedSignaturesStillVerifyWithOpenSsl) {
  Bytes primary = *sign_template(pe_template(1), with_digest(DigestAlgorithm::Sha256));
  Bytes second = *sign_template(pe_template(2), with_digest(DigestAlgorithm::Sha1));
  // The token is made over the primary's signature value, and it is added before the nested
  // signature, so both attributes end up on the primary signer.
  Bytes stamped = add_to_primary(primary, kOidTimestampToken,
                                 make_timestamp_token(first_signature_value(primary)));
  Bytes nested = add_to_primary(stamped, kOidNestedSignature, second);
  auto root = parse_pkcs7(nested);
  ASSERT_TRUE(root);
  auto flat = flatten_signatures(*root);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 2u);
  // The nested blob comes back byte for byte as it was signed.
  EXPECT_EQ((*flat)[1], second);
  // Verification uses SHA-256 because the primary signer, not the nested one, is what OpenSSL
  // checks.
  expect_openssl_verifies(nested, DigestAlgorithm::Sha256);
}

}  // namespace
}  // namespace tarvok::test
