/*
 * Compares the program's own reading of a signed file against parsed osslsigncode verify output,
 * in three stages. First, signers are matched by index for digest algorithm and token count.
 * Second, the file digests come from lock_and_prepare_file run on a FileCopy. Third,
 * verify_signed_file's VerifyReport is compared against a report built from the tool's figures.
 * Each difference becomes a worded entry, and a stage whose input fails ends the comparison early,
 * because the later stages depend on it.
 */
#include "pki/tool_agreement.hpp"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "authenticode/pkcs7.hpp"
#include "authenticode/prepare.hpp"
#include "authenticode/verify.hpp"
#include "base/encoding.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using der::DerNode;

// Counts tokens in the unsigned attributes ([1]) of a SignerInfo. Each timestamp-token attribute
// that has a values element adds its value count; for example, two such attributes with one value
// each give 2.
std::size_t token_count(const DerNode& signer) {
  const DerNode* attrs = der::der_child_by_tag(signer.children, der::kTagContext1);
  std::size_t n = 0;
  if (attrs == nullptr) return n;
  for (const DerNode& attr : attrs->children)
    if (attribute_has_oid(kOidTimestampToken, attr.children) && attr.child(1))
      n += attr.children[1].children.size();
  return n;
}

}  // namespace

std::string signer_algorithm_name(const DerNode& signer) {
  // Path {2, 0} is the third SignerInfo element, digestAlgorithm, and within it the OID. A missing
  // node, an undecodable OID or an unknown algorithm all yield "?".
  const DerNode* oid = der::der_node_at_path(signer, {2, 0});
  auto text = oid ? der::decode_oid(*oid) : Result<std::string>(fail("no OID"));
  auto alg = text ? digest_algorithm_from_oid(*text) : std::nullopt;
  return alg ? std::string(algorithm_name(*alg)) : "?";
}

FileCopy::FileCopy(const std::string& source) {
  char tmpl[] = "/tmp/tarvok-copy-XXXXXX";
  // If mkdtemp fails, dir and path both stay empty. A failed copy is ignored, so path then names a
  // file that does not exist.
  if (::mkdtemp(tmpl) == nullptr) return;
  dir = tmpl;
  path = dir + "/" + fs::path(source).filename().string();
  std::error_code ec;
  fs::copy_file(source, path, ec);
}

FileCopy::~FileCopy() {
  std::error_code ec;
  // Only a folder that was actually created is removed, together with everything in it.
  if (!dir.empty()) fs::remove_all(dir, ec);
}

std::vector<std::string> disagreements_with_tool(const std::string& signed_file,
                                                 ByteView signature_der,
                                                 const ToolVerifyOutput& tool) {
  std::vector<std::string> out;
  if (!tool.succeeded) out.push_back("the tool did not succeed");
  // An absent verified count never equals the size; it is printed as 0.
  if (tool.verified != tool.signatures.size())
    out.push_back(fmt::format("the tool verified {} of {} signatures", tool.verified.value_or(0),
                              tool.signatures.size()));

  auto root = parse_pkcs7(signature_der);
  // A parse failure returns that error alone and drops any entries gathered so far.
  if (!root) return {root.error().text()};
  auto signers = list_signer_infos(*root);
  if (!signers) return {signers.error().text()};
  // The per-index comparison below needs equal counts, so a mismatch stops here.
  if (signers->size() != tool.signatures.size()) {
    out.push_back(
        fmt::format("{} signers listed, the tool has {}", signers->size(), tool.signatures.size()));
    return out;
  }

  std::vector<std::string> algorithms;
  std::uint64_t timestamps = 0;
  for (std::size_t i = 0; i < signers->size(); ++i) {
    const DerNode& signer = *der::der_node_at_path(*root, (*signers)[i]);
    const ToolSignature& expected = tool.signatures[i];
    if (signer_algorithm_name(signer) != expected.digest_algorithm)
      out.push_back(fmt::format("signer {}: {} against the tool's {}", i,
                                signer_algorithm_name(signer), expected.digest_algorithm));
    if (token_count(signer) != expected.timestamps)
      out.push_back(fmt::format("signer {}: {} tokens against the tool's {}", i,
                                token_count(signer), expected.timestamps));
    // The expected report is built from the tool's side: algorithm names in signer order and the
    // total token count.
    algorithms.push_back(expected.digest_algorithm);
    timestamps += expected.timestamps;
  }

  // Preparation opens the file exclusively, so it works on the private copy to leave signed_file
  // untouched.
  FileCopy copy(signed_file);
  // Digests for every algorithm are made, and each tool signature picks its own by name below.
  auto prepared = lock_and_prepare_file(copy.path, kAllDigestAlgorithms);
  if (!prepared) {
    out.push_back("preparation: " + prepared.error().text());
    return out;
  }
  DigestList expected_digests;
  for (const ToolSignature& sig : tool.signatures) {
    auto alg = algorithm_from_name(sig.digest_algorithm);
    if (!alg) {
      out.push_back("unknown algorithm " + sig.digest_algorithm);
      continue;
    }
    for (const auto& [id, digest] : prepared->digests) {
      if (id != *alg) continue;
      // The hex digests are compared only when the tool printed one; both sides are lower case.
      if (!sig.file_digest_hex.empty() && encoding::hex(digest) != sig.file_digest_hex)
        out.push_back(fmt::format("{} file digest {} against the tool's {}", sig.digest_algorithm,
                                  encoding::hex(digest), sig.file_digest_hex));
      expected_digests.push_back({id, digest});
    }
  }

  auto report =
      verify_signed_file(*root, prepared->format, expected_digests, timestamps, std::nullopt);
  if (!report) {
    out.push_back("verification: " + report.error().text());
    return out;
  }
  // Built from the tool's figures: signature count, algorithm names and total tokens.
  const VerifyReport want{tool.signatures.size(), algorithms, timestamps};
  if (*report != want)
    out.push_back(fmt::format("report {} {} {} against the tool's {} {} {}", report->signatures,
                              report->digest_algos, report->timestamps, want.signatures,
                              want.digest_algos, want.timestamps));
  return out;
}

}  // namespace tarvok::test
