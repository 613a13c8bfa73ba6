/*
 * Creates, saves and loads the test PKI through OpenSSL: a root CA, an intermediate CA under it,
 * and four end-entity identities under the intermediate, each with a key and an X.509 v3
 * certificate. make() generates fresh keys and certificates, write_files() stores them as PEM
 * files, and load() reads those files back. shared() loads once from the build's directory and
 * keeps the result for the rest of the process. Each Identity owns its certificate and key through
 * smart pointers and hands out raw pointers to them, so its TestPki must outlive those pointers;
 * sign() makes raw signatures with an identity's key.
 */
#include "pki/test_pki.hpp"

#include "pki/openssl_util.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tarvok::test {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Returns the memory BIO's whole contents; the pointer it yields belongs to the BIO, so the copy
// must be made before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

PkeyPtr rsa_key(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (key == nullptr) openssl_bug("RSA key generation");
  return PkeyPtr(key);
}

PkeyPtr ec_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) openssl_bug("EC key generation");
  return PkeyPtr(key);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) openssl_bug("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Profile {
  const char* name;
  const char* common_name;
  long serial;
  bool ca;
  const char* eku;  // null for a CA
};

// Builds a certificate for key, self-signed when issuer is null because the issuer name and
// signing key then come from the certificate itself, and moves ownership of key and certificate
// into id.
void make_identity(Identity& id, const Profile& profile, PkeyPtr key, const Identity* issuer) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), profile.serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Every subject carries the same country and organisation; only CN and the serial tell
  // identities apart.
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarvok Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.common_name), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert : cert.get();
  EVP_PKEY* issuer_key = issuer ? issuer->key : key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20200101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20491231235959Z"))
    openssl_bug("validity");
  X509_set_pubkey(cert.get(), key.get());

  // Extensions need the issuer in the context: the subject key identifier hashes the public key
  // set just above, and keyid:always makes the authority key identifier copy the issuer's key
  // identifier or fail.
  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (profile.ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    // profile.eku goes straight to the extension parser, so a critical prefix, as the
    // time-stamping profile has, marks the extension critical.
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, profile.eku);
  }
  // Signing comes last because it covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) openssl_bug("certificate signing");

  id.name = profile.name;
  // The raw pointers are taken before the moves and stay valid, since the unique_ptrs only change
  // holder.
  id.key = key.get();
  id.cert = cert.get();
  id.key_owner = std::move(key);
  id.cert_owner = std::move(cert);
  id.issuer = issuer;
}

// Closing before the check lets a failed flush show up in the stream state.
Status write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace

Bytes Identity::cert_der() const {
  return to_der(i2d_X509, cert);
}

std::string Identity::cert_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) openssl_bug("certificate PEM");
  return bio_text(bio.get());
}

Bytes Identity::key_der() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes unencrypted PKCS#8 DER into a memory BIO; the string only carries the bytes out.
  if (!i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    openssl_bug("key DER");
  std::string text = bio_text(bio.get());
  return Bytes(text.begin(), text.end());
}

std::string Identity::key_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    openssl_bug("key PEM");
  return bio_text(bio.get());
}

// Lists issuers from the nearest upward and leaves out this identity itself, so a root gives an
// empty list.
std::vector<const Identity*> Identity::chain() const {
  std::vector<const Identity*> out;
  for (const Identity* p = issuer; p != nullptr; p = p->issuer) out.push_back(p);
  return out;
}

std::unique_ptr<TestPki> TestPki::make() {
  // Issuers are made before what they sign because make_identity needs the issuer's certificate
  // and key; serials 1 to 6 keep every certificate distinct.
  std::unique_ptr<TestPki> pki(new TestPki());
  make_identity(pki->root_, {"root", "Tarvok Test Root CA", 1, true, nullptr}, rsa_key(2048),
                nullptr);
  make_identity(pki->intermediate_,
                {"intermediate", "Tarvok Test Intermediate CA", 2, true, nullptr}, rsa_key(2048),
                &pki->root_);
  make_identity(pki->code_signing_,
                {"codesign", "Tarvok Test Code Signing", 3, false, "codeSigning"}, rsa_key(2048),
                &pki->intermediate_);
  make_identity(pki->tsa_, {"tsa", "Tarvok Test Time Stamping", 4, false, "critical,timeStamping"},
                rsa_key(2048), &pki->intermediate_);
  make_identity(pki->weak_rsa1024_, {"weak1024", "Tarvok Test Weak Key", 5, false, "codeSigning"},
                rsa_key(1024), &pki->intermediate_);
  make_identity(pki->ec_, {"ec", "Tarvok Test EC Code Signing", 6, false, "codeSigning"}, ec_key(),
                &pki->intermediate_);
  return pki;
}

Result<std::unique_ptr<TestPki>> TestPki::load(const std::filesystem::path& dir) {
  std::unique_ptr<TestPki> pki(new TestPki());
  struct Slot {
    Identity* id;
    const char* name;
    const Identity* issuer;
  };
  // Slots list issuers before subjects and link them by pointer, as make() does; each name needs a
  // stem.pem and a stem.key file. A failure returns at once, and the partly filled pki is
  // discarded.
  for (const Slot& slot :
       {Slot{&pki->root_, "root", nullptr}, Slot{&pki->intermediate_, "intermediate", &pki->root_},
        Slot{&pki->code_signing_, "codesign", &pki->intermediate_},
        Slot{&pki->tsa_, "tsa", &pki->intermediate_},
        Slot{&pki->weak_rsa1024_, "weak1024", &pki->intermediate_},
        Slot{&pki->ec_, "ec", &pki->intermediate_}}) {
    const std::string stem = (dir / slot.name).string();
    BioPtr cert_in(BIO_new_file((stem + ".pem").c_str(), "r"));
    BioPtr key_in(BIO_new_file((stem + ".key").c_str(), "r"));
    if (!cert_in || !key_in) return fail(fmt::format("cannot open {}.pem/.key", stem));
    X509Ptr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
    PkeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return fail(fmt::format("cannot read {}.pem/.key", stem));
    slot.id->name = slot.name;
    slot.id->cert = cert.get();
    slot.id->key = key.get();
    slot.id->cert_owner = std::move(cert);
    slot.id->key_owner = std::move(key);
    // The issuer link comes from the slot table, not from the certificate that was read.
    slot.id->issuer = slot.issuer;
  }
  return pki;
}

const TestPki& TestPki::shared() {
  // The static initialiser runs once and is thread-safe by the language; if load fails it throws,
  // and the next call tries the initialisation again.
  static const std::unique_ptr<TestPki> pki = [] {
    auto loaded = load(std::filesystem::path(TARVOK_TEST_PKI_DIR));
    if (!loaded) throw std::runtime_error("test PKI: " + loaded.error().text());
    return std::move(*loaded);
  }();
  return *pki;
}

Status TestPki::write_files(const std::filesystem::path& dir) const {
  std::error_code err;
  std::filesystem::create_directories(dir, err);
  if (err) return fail(fmt::format("cannot create {}: {}", dir.string(), err.message()));
  for (const Identity* id : {&root_, &intermediate_, &code_signing_, &tsa_, &weak_rsa1024_, &ec_}) {
    TRY(write_text(dir / (id->name + ".pem"), id->cert_pem()));
    TRY(write_text(dir / (id->name + ".key"), id->key_pem()));
    // Identities issued by the intermediate also get a -chain.pem holding their certificate
    // followed by the intermediate's; ca-chain.pem holds the intermediate followed by the root.
    if (id->issuer == &intermediate_)
      TRY(write_text(dir / (id->name + "-chain.pem"), id->cert_pem() + intermediate_.cert_pem()));
  }
  TRY(write_text(dir / "ca-chain.pem", intermediate_.cert_pem() + root_.cert_pem()));
  return {};
}

// The digest is bound into the signing context. RSA keys are set to PKCS#1 v1.5 padding, and other
// keys keep their default scheme, which for EC is DER-encoded ECDSA.
Bytes sign(const Identity& signer, DigestAlgorithm alg, ByteView message) {
  const EVP_MD* md = crypto::evp_md(alg);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, signer.key) != 1) openssl_bug("sign init");
  if (EVP_PKEY_get_base_id(signer.key) == EVP_PKEY_RSA)
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  // The first call, with a null buffer, gives an upper bound on the size; the second writes the
  // signature and sets its real length, which can be shorter for ECDSA, hence the resize.
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1)
    openssl_bug("sign size");
  Bytes out(size);
  if (EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size()) != 1)
    openssl_bug("sign");
  out.resize(size);
  return out;
}

}  // namespace tarvok::test
