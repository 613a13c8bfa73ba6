#pragma once

// Real RFC 3161 tokens and replies made with OpenSSL's TS responder, signed by the test PKI's
// time-stamping leaf (or any identity given).
//
//   Bytes token = test::make_timestamp_token(signature_value);       // SHA-256 imprint
//   Bytes token = test::make_timestamp_token_for_imprint(DigestAlgorithm::Sha1, digest);
//   Bytes reply = test::make_timestamp_reply(request_der);           // a TSA's answer
//
// A token is the TimeStampToken, that is the DER ContentInfo of the signedData whose content is
// the TSTInfo. A reply is the whole TimeStampResp (status + token).

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "pki/test_pki.hpp"

namespace tarvok::test {

struct TokenOptions {
  // Hash of the message for make_timestamp_token (the imprint's algorithm).
  DigestAlgorithm imprint_algorithm = DigestAlgorithm::Sha256;
  // genTime as Unix seconds; none stamps the current time, as a real authority does.
  std::optional<std::int64_t> time;
  std::uint64_t serial = 1;
  // Nonce as a non-negative big-endian integer; none when absent.
  std::optional<std::uint64_t> nonce;
  // Whether the token carries the signer's certificate and the chain above it up to the root
  // (certReq of the request), so a verifier that trusts only the root can check it.
  bool cert_req = true;
  // Hash of the token's own signature.
  DigestAlgorithm signer_digest = DigestAlgorithm::Sha256;
  std::string policy = "1.3.6.1.4.1.55555.1.1";
  // Signing identity; null means TestPki::shared().tsa(). It needs a critical EKU timeStamping.
  const Identity* tsa = nullptr;
};

// A token over digest(options.imprint_algorithm, message).
Bytes make_timestamp_token(ByteView message, const TokenOptions& options = {});
// A token over a ready imprint (the digest bytes) of the given algorithm.
Bytes make_timestamp_token_for_imprint(DigestAlgorithm alg, ByteView imprint,
                                       const TokenOptions& options = {});
// The TimeStampResp that answers a DER TimeStampReq (imprint, nonce and certReq come from the
// request; time, serial, policy, signer digest and identity from the options). A request that
// OpenSSL cannot read is answered with its rejection status.
Bytes make_timestamp_reply(ByteView request_der, const TokenOptions& options = {});

}  // namespace tarvok::test
