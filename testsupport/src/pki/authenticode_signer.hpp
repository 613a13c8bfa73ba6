#pragma once

// Builds signed Authenticode signatures in-process with the test PKI, with knobs to make them
// wrong in the ways a verifier must notice. The defaults give a sound signature.
//
//   Bytes content = test::spc_indirect_data(SignFormat::Pe, DigestAlgorithm::Sha256, digest);
//   Bytes sig = test::make_authenticode_signature(content);          // ContentInfo DER
//   Bytes sig = test::sign_template(template_der);                   // from a signing template
//
// The SignedData holds: version 1, the digest algorithm, the SpcIndirectDataContent, the
// certificates, and one SignerInfo with signed attributes contentType and messageDigest.

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "formats/file_kind.hpp"
#include "pki/test_pki.hpp"

namespace tarvok::test {

struct SignerOptions {
  // Signing identity; null means TestPki::shared().code_signing().
  const Identity* signer = nullptr;
  // digestAlgorithm of the SignerInfo, and the hash of the signature and of messageDigest.
  DigestAlgorithm digest = DigestAlgorithm::Sha256;
  // signatureAlgorithm OID; empty means rsaEncryption (1.2.840.113549.1.1.1), or
  // ecdsa-with-SHA256 for an EC signer.
  std::string signature_algorithm;
  // Identify the signer by [0] subjectKeyIdentifier instead of issuerAndSerialNumber.
  bool sid_by_key_id = false;
  // Certificates to embed; empty means the signer and its intermediate.
  std::vector<const Identity*> certificates;
  // Leave out the [0] certificates entirely.
  bool no_certificates = false;
  // A messageDigest attribute value other than the true one.
  std::optional<Bytes> message_digest;
  // Flip a bit of the signature value after signing.
  bool corrupt_signature = false;
  // Leave out the messageDigest attribute.
  bool no_message_digest = false;
  // The encapsulated content's type; empty means SpcIndirectDataContent. A catalog's is its
  // certificate trust list.
  std::string content_type;
};

// SpcIndirectDataContent (SEQUENCE { data, DigestInfo }) of the format, as a signing template
// carries it.
Bytes spc_indirect_data(SignFormat format, DigestAlgorithm alg, ByteView digest);

// A ContentInfo with a signed SignedData over the given SpcIndirectDataContent.
Bytes make_authenticode_signature(ByteView spc_indirect_data_der,
                                  const SignerOptions& options = {});

// Signs the content found in an unsigned signing template (a ContentInfo whose SignedData has an
// empty signer set: the SpcIndirectDataContent of a file, or a whole catalog's trust list), as a
// signing service does. The content keeps its type.
Result<Bytes> sign_template(ByteView template_der, const SignerOptions& options = {});

// The signature value (content of the first OCTET STRING) of the first top-level signer.
Bytes first_signature_value(ByteView signature_der);

}  // namespace tarvok::test
