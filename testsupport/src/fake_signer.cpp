/*
 * Builds the sign reply that really signs what a request carries. sign_request walks the digest
 * keys in a fixed order and decodes each Base64 template. It signs each one with
 * test::sign_template, adds a time-stamp token in cloud mode, then nests every later signature
 * into the first as unauthenticated attributes through add_to_primary. real_signing_reply wraps
 * this in a SignReply, and its SigningFaults either return a broken reply before any signing or
 * tamper with the signing itself.
 */
#include "fake_signer.hpp"

#include <optional>
#include <vector>

#include "authenticode/pkcs7.hpp"
#include "base/encoding.hpp"
#include "formats/der.hpp"
#include "pki/authenticode_signer.hpp"
#include "pki/timestamp_token.hpp"

namespace tarvok::test {
namespace {

// The refusal still travels as HTTP 200; the failure is carried only by the JSON result code and
// stringMessage.
Reply refusal(int result, const std::string& text) {
  return Reply::json(200,
                     nlohmann::ordered_json{{"result", result}, {"stringMessage", text}}.dump());
}

// Flips the last byte of the digest in a file's signing template.
Bytes with_wrong_digest(const Bytes& template_der) {
  // When the template does not parse, or no octet string sits at that fixed path, the template
  // comes back unchanged, so wrong_digest then changes nothing.
  auto root = der::parse_der(template_der);
  if (!root) return template_der;
  der::DerNode* digest = der::der_node_at_path(*root, {1, 0, 2, 1, 0, 1, 1});
  if (digest == nullptr || digest->tag != der::kTagOctetString) return template_der;
  Bytes d(digest->content().begin(), digest->content().end());
  // Only the lowest bit of the last byte flips, e.g. 0x3c becomes 0x3d, so the digest keeps its
  // length and the DER stays well formed.
  d.back() ^= 0x01;
  digest->set_content(std::move(d));
  return der::encode_der_node(*root);
}

// The first SignerInfo listed counts as the primary; both time-stamp tokens and nested signatures
// are attached there.
Result<Bytes> add_to_primary(const Bytes& signature, std::string_view oid, ByteView value) {
  TRY_ASSIGN(der::DerNode root, parse_pkcs7(signature));
  TRY_ASSIGN(auto signers, list_signer_infos(root));
  if (signers.empty()) return fail("signature has no signer");
  der::DerNode* primary = der::der_node_at_path(root, signers.front());
  TRY(add_unauthenticated_attribute(*primary, oid, value));
  return der::encode_der_node(root);
}

Result<Bytes> sign_request(const nlohmann::ordered_json& request, const SigningFaults& faults) {
  static constexpr std::pair<const char*, DigestAlgorithm> kAlgorithms[] = {
      {"sha1", DigestAlgorithm::Sha1},
      {"sha256", DigestAlgorithm::Sha256},
      {"sha384", DigestAlgorithm::Sha384},
      {"sha512", DigestAlgorithm::Sha512},
  };
  // Cloud mode needs "timestamp" to be a string; a value of any other type counts as absent.
  const bool cloud = request.contains("timestamp") && request["timestamp"].is_string();
  std::vector<Bytes> signatures;
  // The fixed order decides the primary: a request carrying sha256 and sha1 gets sha1 as primary
  // with sha256 nested in it.
  for (const auto& [key, alg] : kAlgorithms) {
    if (!request.contains(key) || !request[key].is_string()) continue;
    auto template_der = encoding::from_base64(request[key].get<std::string>());
    if (!template_der) return fail(std::string("template is not Base64: ") + key);
    // The digest is altered before signing, so the signature is valid but covers bytes that are
    // not the file's.
    if (faults.wrong_digest) *template_der = with_wrong_digest(*template_der);
    test::SignerOptions options;
    options.digest = alg;
    TRY_ASSIGN(Bytes signature, test::sign_template(*template_der, options));
    if (cloud) {
      // Each signature gets its own token over its own first signature value, before any nesting.
      const Bytes token = test::make_timestamp_token(test::first_signature_value(signature));
      TRY_ASSIGN(signature, add_to_primary(signature, kOidTimestampToken, token));
    }
    signatures.push_back(std::move(signature));
  }
  // With only one algorithm requested, this empties the list, the next line fails and the reply
  // becomes refusal 51.
  if (faults.drop_last_algorithm && !signatures.empty()) signatures.pop_back();
  if (signatures.empty()) return fail("no template to sign");
  Bytes primary = signatures.front();
  for (std::size_t i = 1; i < signatures.size(); ++i) {
    TRY_ASSIGN(primary, add_to_primary(primary, kOidNestedSignature, signatures[i]));
  }
  return primary;
}

}  // namespace

FakeSignActions::SignReply real_signing_reply(SigningFaults faults) {
  return [faults](const nlohmann::ordered_json& request, std::int32_t record_id,
                  FakeAccount&) -> Reply {
    // Every fault branch below returns before sign_request runs, and they are checked in the order
    // no_signature, bad_base64, not_pkcs7.
    nlohmann::ordered_json reply{{"result", 0}, {"recordId", record_id}};
    if (faults.no_signature) return Reply::json(200, reply.dump());
    if (faults.bad_base64) {
      reply["digestSigned"] = "not base64!";
      return Reply::json(200, reply.dump());
    }
    if (faults.not_pkcs7) {
      // This is valid Base64 of valid DER, a SEQUENCE holding only NULL, so only the PKCS#7 parse
      // can reject it.
      reply["digestSigned"] = encoding::base64(der::encode_der_sequence({der::encode_der_null()}));
      return Reply::json(200, reply.dump());
    }
    auto signature = sign_request(request, faults);
    // The real service answers a request it cannot sign with a server-side failure.
    if (!signature) return refusal(51, signature.error().text());
    reply["digestSigned"] = encoding::base64(*signature);
    return Reply::json(200, reply.dump());
  };
}

}  // namespace tarvok::test
