#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "authenticode/digest.hpp"
#include "authenticode/verify_report.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "formats/file_kind.hpp"
#include "pki/authenticode_signer.hpp"
#include "platform/locked_file.hpp"

namespace tarvok::test {

// The Authenticode digests of the file at a path as preparation computes them (none for a
// catalog).
Result<DigestList> file_digests(const std::filesystem::path& path, SignFormat format,
                                std::span<const DigestAlgorithm> ids);

// A signature by the test PKI over the file's digest with one algorithm, as the signing service
// would return it; the signer hashes with the same algorithm. A catalog is signed whole, its trust
// list kept.
Bytes sign_content(const Bytes& content, SignFormat format,
                   DigestAlgorithm alg = DigestAlgorithm::Sha256,
                   const test::SignerOptions& options = {});

// What a signature holds that its verification needs to be told: the digest algorithms of its
// signers (each once, in signer order), their signature values, and its time-stamp tokens.
struct SignatureFacts {
  std::vector<DigestAlgorithm> algorithms;
  std::set<Bytes> signature_values;
  std::uint64_t timestamps = 0;
};
Result<SignatureFacts> signature_facts(ByteView signature);

// The format of a signable file, from its leading bytes.
Result<SignFormat> signable_format(const LockedFile& file);

// Prints the report as JSON on standard output or the error text on standard error; the exit
// status of a command-line check.
int print_verify_outcome(const Result<VerifyReport>& outcome);

// The signature with the tag of its first SHA-256 OID (the SignedData's digest algorithm) turned
// from 0x06 to 0x08: one damaged byte that leaves the DER readable.
Bytes with_damaged_oid_tag(Bytes signature);
// A signed file whose signature carries that damage, in place (MSI: its signature stream).
Bytes with_damaged_signature(const Bytes& file, SignFormat format);

// The file's signature checked as `verify` and the embedding task check it.
Result<VerifyReport> verify_file_signature(const LockedFile& file, SignFormat format);

// osslsigncode's verdict on a file, its signatures and time-stamps checked against the test root.
struct ToolVerdict {
  bool ok = false;
  int signatures = -1;  // "Number of verified signatures", -1 when it printed none
  std::string output;
};
ToolVerdict osslsigncode_verify(const std::string& path);

// A signed file as both verifiers see it: our verify's report, when osslsigncode (where it is
// installed) verifies the file too and counts as many signatures; their disagreement otherwise.
Result<VerifyReport> verified_by_both(const std::string& path);

}  // namespace tarvok::test
