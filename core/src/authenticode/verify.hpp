#pragma once

// Verification of the signature just written into a file: every signer of this round is
// structurally sound, covers the digests computed at preparation, is signed by the certificate
// it names, matches its content, and carries the time-stamp tokens that were added.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authenticode/digest.hpp"
#include "authenticode/verify_report.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "formats/der.hpp"
#include "formats/file_kind.hpp"

namespace tarvok {

inline constexpr std::string_view kVerifyLogTarget = "tarvok_core::authenticode::verify";

// expected: the digests preparation computed (empty for a catalog).
// expected_timestamps: how many tokens this round added.
// round_signatures: the signature values of this round's signers, whether the new signature
// replaced the old one or was nested beside it; only those signers are verified then. Absent:
// all signers.
Result<VerifyReport> verify_signed_file(const der::DerNode& root, SignFormat format,
                                        const DigestList& expected,
                                        std::uint64_t expected_timestamps,
                                        const std::optional<std::set<Bytes>>& round_signatures);

// The bytes a signer's messageDigest covers: the content octets of the SignedData's content
// when it is a SEQUENCE or primitive, else its whole encoding.
Result<Bytes> signed_content_bytes(const der::DerNode& signed_data);

// The content of the signer's first OCTET STRING.
Result<Bytes> signer_signature_value(const std::vector<der::DerNode>& signer_children);

// The inverse of digest_algorithm_oid (authenticode/digest.hpp).
std::optional<DigestAlgorithm> digest_algorithm_from_oid(std::string_view oid);

inline constexpr std::size_t kMinRsaBits = 2048;
// No signature these checks accept is shorter: it holds its signer's RSA signature value and, in
// a certificate, the key's modulus, each of at least kMinRsaBits.
inline constexpr std::uint64_t kShortestVerifiableSignature = 2 * kMinRsaBits / 8;

// RSASSA-PKCS1-v1_5 over message with hash alg under a DER RSAPublicKey. Moduli below
// kMinRsaBits are refused.
bool verify_rsa_pkcs1(ByteView rsa_public_key_der, DigestAlgorithm alg, ByteView message,
                      ByteView signature);

}  // namespace tarvok
