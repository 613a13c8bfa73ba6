/*
 * Assembles Authenticode ContentInfo signatures from the library's DER encoders and the test PKI's
 * sign(). spc_indirect_data builds the content for a file format. make_authenticode_signature
 * hashes that content's body, signs the signed attributes and wraps everything in SignedData.
 * sign_template takes the content and its type out of an unsigned template and passes them to the
 * same builder. first_signature_value works the other way, reading back the first signer's
 * signature bytes through the library's PKCS#7 parser.
 */
#include "pki/authenticode_signer.hpp"

#include "pki/openssl_util.hpp"

#include <openssl/x509v3.h>

#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "formats/der.hpp"

namespace tarvok::test {
namespace {

constexpr std::string_view kOidSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr std::string_view kOidContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";

// Every AlgorithmIdentifier built here carries an explicit NULL parameter, for digest and
// signature algorithms alike.
Bytes algorithm_identifier(std::string_view oid) {
  return der::encode_der_sequence({der::encode_der_oid(oid), der::encode_der_null()});
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An attribute is SEQUENCE { type, SET { value } } with exactly one value.
Bytes attribute(std::string_view oid, const Bytes& value) {
  return der::encode_der_sequence(
      {der::encode_der_oid(oid), der::encode_der_tlv(der::kTagSet, value)});
}

// With by_key_id the identifier is the raw key identifier bytes under primitive implicit tag [0]
// (0x80); otherwise it is issuerAndSerialNumber, built from the certificate's issuer name and
// serial. A certificate without the key identifier extension ends in openssl_bug.
Bytes signer_identifier(const Identity& signer, bool by_key_id) {
  if (by_key_id) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer.cert);
    if (ski == nullptr) openssl_bug("subject key identifier");
    return der::encode_der_tlv(0x80, ByteView(ASN1_STRING_get0_data(ski),
                                              static_cast<std::size_t>(ASN1_STRING_length(ski))));
  }
  return der::encode_der_sequence({to_der(i2d_X509_NAME, X509_get_issuer_name(signer.cert)),
                                   to_der(i2d_ASN1_INTEGER, X509_get0_serialNumber(signer.cert))});
}

}  // namespace

// The first element depends on the format, and cab and catalog share one; the second is always a
// DigestInfo holding the given digest bytes as they are.
Bytes spc_indirect_data(SignFormat format, DigestAlgorithm alg, ByteView digest) {
  Bytes data;
  switch (format) {
    case SignFormat::Pe:
      data = der::encode_der_sequence(
          {der::encode_der_oid("1.3.6.1.4.1.311.2.1.15"),
           der::encode_der_sequence({Bytes{0x03, 0x02, 0x07, 0x80},
                                     der::encode_der_context(0, der::encode_spc_link_file())})});
      break;
    case SignFormat::Cab:
    case SignFormat::Cat:
      data = der::encode_der_sequence(
          {der::encode_der_oid("1.3.6.1.4.1.311.2.1.25"), der::encode_spc_link_file()});
      break;
    case SignFormat::Msi: {
      const Bytes guid = {0xF1, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
      // One encoding of INTEGER 0 is reused for all five trailing fields.
      Bytes zero = der::encode_der_small_integer(0);
      data = der::encode_der_sequence({der::encode_der_oid("1.3.6.1.4.1.311.2.1.30"),
                                       der::encode_der_sequence({der::encode_der_small_integer(1),
                                                                 der::encode_der_octet_string(guid),
                                                                 zero, zero, zero, zero, zero})});
      break;
    }
  }
  return der::encode_der_sequence(
      {data, der::encode_der_sequence({algorithm_identifier(digest_algorithm_oid(alg)),
                                       der::encode_der_octet_string(digest)})});
}

Bytes make_authenticode_signature(ByteView spc_indirect_data_der, const SignerOptions& options) {
  const TestPki& pki = TestPki::shared();
  const Identity& signer = options.signer ? *options.signer : pki.code_signing();
  const Bytes digest_alg = algorithm_identifier(digest_algorithm_oid(options.digest));

  // messageDigest covers the content octets of the SpcIndirectDataContent.
  auto content_node = der::parse_der(spc_indirect_data_der);
  if (!content_node) throw std::logic_error("test signer: content is not DER");
  // A message_digest override replaces the computed hash whole, and the signature below is still
  // made over attributes that hold it, so only the digest comparison can fail.
  Bytes message_digest =
      options.message_digest.value_or(crypto::digest(options.digest, content_node->content()));

  const std::string content_type =
      options.content_type.empty() ? std::string(kOidSpcIndirectData) : options.content_type;
  Bytes attrs = attribute(kOidContentType, der::encode_der_oid(content_type));
  if (!options.no_message_digest) {
    attrs =
        concat({attrs, attribute(kOidMessageDigest, der::encode_der_octet_string(message_digest))});
  }
  // The signature covers the attributes tagged as a SET, while the SignerInfo embeds the same
  // bytes under [0]; a verifier must re-tag them as a SET for the signature to check.
  Bytes signature = sign(signer, options.digest, der::encode_der_tlv(der::kTagSet, attrs));
  // Flipping one bit in the middle keeps the length and the encoding intact, so only the
  // cryptographic check fails.
  if (options.corrupt_signature) signature[signature.size() / 2] ^= 0x01;

  std::string sig_alg = options.signature_algorithm;
  if (sig_alg.empty())
    sig_alg = EVP_PKEY_get_base_id(signer.key) == EVP_PKEY_EC ? "1.2.840.10045.4.3.2"
                                                              : "1.2.840.113549.1.1.1";
  const Bytes signer_info = der::encode_der_sequence({
      der::encode_der_small_integer(options.sid_by_key_id ? 3 : 1),
      signer_identifier(signer, options.sid_by_key_id),
      digest_alg,
      der::encode_der_tlv(der::kTagContext0, attrs),
      algorithm_identifier(sig_alg),
      der::encode_der_octet_string(signature),
  });

  std::vector<const Identity*> certs = options.certificates;
  // By default the signer comes first and its direct issuer second; for the shared PKI's end
  // entities that issuer is the intermediate.
  if (certs.empty()) certs = {&signer, signer.issuer};
  Bytes cert_bytes;
  // Certificates are concatenated as they are, in list order.
  for (const Identity* id : certs) cert_bytes = concat({cert_bytes, id->cert_der()});

  std::vector<Bytes> signed_data = {
      der::encode_der_small_integer(1),
      der::encode_der_tlv(der::kTagSet, digest_alg),
      der::encode_der_sequence(
          {der::encode_der_oid(content_type), der::encode_der_context(0, spc_indirect_data_der)}),
  };
  // no_certificates drops the [0] field altogether rather than writing it empty.
  if (!options.no_certificates)
    signed_data.push_back(der::encode_der_tlv(der::kTagContext0, cert_bytes));
  signed_data.push_back(der::encode_der_tlv(der::kTagSet, signer_info));

  return der::encode_der_sequence(
      {der::encode_der_oid(kOidSignedData),
       der::encode_der_context(0, der::encode_der_sequence(signed_data))});
}

Result<Bytes> sign_template(ByteView template_der, const SignerOptions& options) {
  // The path {1, 0, 2} steps from the ContentInfo into [0], then the SignedData SEQUENCE, then its
  // encapsulated content info; child 0 there is the type, and child 1 is the explicit [0] whose
  // first child is the content.
  TRY_ASSIGN(der::DerNode root, parse_pkcs7(template_der));
  const der::DerNode* type = der::der_node_at_path(root, {1, 0, 2, 0});
  const der::DerNode* content = der::der_node_at_path(root, {1, 0, 2, 1, 0});
  if (content == nullptr || type == nullptr) return fail("signing template holds no content");
  TRY_ASSIGN(std::string type_oid, der::decode_oid(*type));
  // The template's type overrides any content_type in options, so a catalog's trust list is signed
  // under its own type rather than SpcIndirectDataContent.
  SignerOptions with_type = options;
  with_type.content_type = type_oid;
  // The found node is encoded back to DER and handled exactly like hand-built content, digest of
  // its body included.
  return make_authenticode_signature(der::encode_der_node(*content), with_type);
}

// Failures throw logic_error because a test built the input. The first signer entry is a path into
// root, resolved again here to pass the SignerInfo's children to signer_signature_value.
Bytes first_signature_value(ByteView signature_der) {
  auto root = parse_pkcs7(signature_der);
  if (!root) throw std::logic_error("test signer: " + root.error().text());
  auto signers = list_signer_infos(*root);
  if (!signers || signers->empty()) throw std::logic_error("test signer: no signer");
  auto value = signer_signature_value(der::der_node_at_path(*root, signers->front())->children);
  if (!value) throw std::logic_error("test signer: " + value.error().text());
  return *value;
}

}  // namespace tarvok::test
