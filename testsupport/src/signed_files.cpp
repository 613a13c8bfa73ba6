/*
 * Test helpers around Authenticode signatures: they compute a file's digests, make test-PKI
 * signatures as the signing service returns them, read signer facts out of a PKCS#7 blob, verify
 * files, and build signatures damaged in one byte. Paths that need a file on disk write the bytes
 * into a TempDir and open that copy locked, so callers can pass plain byte buffers.
 * `verified_by_both` runs `signable_format` and then `verify_file_signature`, and compares the
 * result with `osslsigncode_verify` when that program is installed. `with_damaged_signature` reads
 * the embedded signature, damages it with `with_damaged_oid_tag`, and puts it back in place.
 */
#include "signed_files.hpp"

#include <stdexcept>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "authenticode/msi_digest.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "authenticode/verify_file.hpp"
#include "file_fixture.hpp"
#include "formats/cfb_editor.hpp"
#include "formats/der.hpp"
#include "run_command.hpp"

namespace tarvok::test {

Result<DigestList> file_digests(const std::filesystem::path& path, SignFormat format,
                                std::span<const DigestAlgorithm> ids) {
  // The locked handle lives only for this call, and the library computes the digests from it.
  TRY_ASSIGN(LockedFile file, open_locked_file(path.string()));
  return tarvok::file_digests(file, format, ids);
}

Bytes sign_content(const Bytes& content, SignFormat format, DigestAlgorithm alg,
                   const test::SignerOptions& options) {
  // The caller's options are copied so that the signer hashes with `alg` whatever digest the
  // options named.
  test::SignerOptions signer = options;
  signer.digest = alg;
  if (format == SignFormat::Cat) {
    // A catalog is handed to the signer whole as its template; no file digest is computed for it.
    auto signed_catalog = test::sign_template(content, signer);
    // Unlike the Result-returning helpers, this one throws, so a test fails at the point where the
    // signature is made.
    if (!signed_catalog) throw std::runtime_error(signed_catalog.error().text());
    return std::move(*signed_catalog);
  }
  TempDir dir;
  const DigestAlgorithm ids[] = {alg};
  // With one id, the list holds one entry, and `front().second` is that algorithm's digest bytes.
  auto digests = file_digests(dir.put("f", content), format, ids);
  if (!digests) throw std::runtime_error(digests.error().text());
  const Bytes digest = digests->front().second;
  return test::make_authenticode_signature(test::spc_indirect_data(format, alg, digest), signer);
}

Result<SignatureFacts> signature_facts(ByteView signature) {
  TRY_ASSIGN(der::DerNode tree, parse_pkcs7(signature));
  TRY_ASSIGN(auto signers, list_signer_infos(tree));
  SignatureFacts facts;
  for (const auto& path : signers) {
    const der::DerNode* signer = der::der_node_at_path(tree, path);
    // CMS orders SignerInfo as version, signer id, digestAlgorithm, so child 2 must exist and hold
    // at least the algorithm OID.
    if (signer == nullptr || signer->children.size() < 3 || signer->children[2].children.empty()) {
      return fail("SignerInfo 缺少 digestAlgorithm");
    }
    TRY_ASSIGN(std::string oid, der::decode_oid(signer->children[2].children[0]));
    auto alg = digest_algorithm_from_oid(oid);
    if (!alg) return fail("不支持的摘要算法 OID: " + oid);
    // Each algorithm is kept once in first-seen order, so signers using SHA-256, SHA-1 and SHA-256
    // give [SHA-256, SHA-1].
    if (std::find(facts.algorithms.begin(), facts.algorithms.end(), *alg) ==
        facts.algorithms.end()) {
      facts.algorithms.push_back(*alg);
    }
    TRY_ASSIGN(Bytes value, signer_signature_value(signer->children));
    // A set, so two signers with identical signature values count once.
    facts.signature_values.insert(std::move(value));
    // 0xA1 is the context tag [1] under which a SignerInfo carries its unsigned attributes; a
    // signer without them adds no time-stamps.
    const der::DerNode* unsigned_attrs = der::der_child_by_tag(signer->children, 0xA1);
    if (unsigned_attrs == nullptr) continue;
    for (const auto& attribute : unsigned_attrs->children) {
      if (attribute_has_oid(kOidTimestampToken, attribute.children) &&
          attribute.children.size() > 1) {
        // Child 1 of an attribute is its value SET, so one attribute holding two tokens adds 2.
        facts.timestamps += attribute.children[1].children.size();
      }
    }
  }
  return facts;
}

Result<SignFormat> signable_format(const LockedFile& file) {
  TRY_ASSIGN(Bytes head, read_signing_head(file));
  auto format = sign_format_of(detect_file_kind(head));
  // Both an unknown file kind and a kind that has no sign format end here.
  if (!format) return fail("不支持的文件类型: " + file.path());
  return *format;
}

int print_verify_outcome(const Result<VerifyReport>& outcome) {
  if (!outcome) {
    // Exit status 1 on failure, 0 after printing the JSON report.
    std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
    return 1;
  }
  nlohmann::ordered_json j = *outcome;
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Result<VerifyReport> verify_file_signature(const LockedFile& file, SignFormat format) {
  return verify_file(file, format);
}

ToolVerdict osslsigncode_verify(const std::string& path) {
  const std::string root = std::string(TARVOK_FIXTURES_DIR) + "/pki/root.pem";
  auto r =
      run_command({"osslsigncode", "verify", "-in", path, "-CAfile", root, "-TSA-CAfile", root});
  ToolVerdict v;
  v.output = r.output;
  // The exit status alone is not enough: the output must also say "Succeeded".
  v.ok = r.exit_code == 0 && r.output.find("Succeeded") != std::string::npos;
  const std::string marker = "Number of verified signatures: ";
  if (auto at = r.output.find(marker); at != std::string::npos) {
    // `signatures` stays -1 when the count line is missing.
    v.signatures = std::stoi(r.output.substr(at + marker.size()));
  }
  return v;
}

Result<VerifyReport> verified_by_both(const std::string& path) {
  // The lambda gives TRY_ASSIGN a Result-returning scope, so the open, detect and verify failures
  // all land in `ours`.
  Result<VerifyReport> ours = [&]() -> Result<VerifyReport> {
    TRY_ASSIGN(LockedFile file, open_locked_file(path));
    TRY_ASSIGN(SignFormat format, signable_format(file));
    return verify_file_signature(file, format);
  }();
  if (!ours) return fail(std::move(ours.error()).context("our verify"));
  // Without osslsigncode installed, our own report is the whole answer.
  if (!find_program("osslsigncode")) return ours;
  const ToolVerdict theirs = osslsigncode_verify(path);
  if (!theirs.ok) return fail("osslsigncode fails what our verify passes: " + theirs.output);
  // Both verifiers must count the same number of signatures, not just agree that the file passes.
  if (theirs.signatures != static_cast<int>(ours->signatures)) {
    return fail(fmt::format("osslsigncode verified {} signatures, our verify {}", theirs.signatures,
                            ours->signatures));
  }
  return ours;
}

Bytes with_damaged_oid_tag(Bytes signature) {
  const Bytes sha256_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // Only the first match is changed, which leaves any later copies of the same bytes untouched.
  auto at = std::search(signature.begin(), signature.end(), sha256_oid.begin(), sha256_oid.end());
  if (at == signature.end()) throw std::runtime_error("no SHA-256 OID in the signature");
  *at = 0x08;
  return signature;
}

Bytes with_damaged_signature(const Bytes& file, SignFormat format) {
  TempDir dir;
  const auto path = dir.put("f", file);
  auto locked = open_locked_file(path.string());
  if (!locked) throw std::runtime_error(locked.error().text());
  // The outer failure and an empty result (no signature) both end in the same exception.
  auto existing = read_existing_signature(*locked, format);
  if (!existing || !*existing) throw std::runtime_error("the file has no signature");
  const Bytes& signature = **existing;
  const Bytes damaged = with_damaged_oid_tag(signature);
  if (format == SignFormat::Msi) {
    LockedFileAccess io(*locked);
    auto editor = cfb::Editor::open(io);
    // An MSI keeps its signature in a compound-file stream, so that stream is rewritten and
    // flushed and the whole file is read back.
    if (!editor || !editor->write(msi_stream_path(kMsiSignatureStream), damaged) ||
        !editor->flush()) {
      throw std::runtime_error("the signature stream could not be rewritten");
    }
    return read_file(path);
  }
  // PE and cabinet files hold the signature as it is.
  Bytes out = file;
  auto at = std::search(out.begin(), out.end(), signature.begin(), signature.end());
  if (at == out.end()) throw std::runtime_error("the signature is not in the file as it is");
  // The damaged copy is the same length as the original, so it overwrites it byte for byte and the
  // file keeps its size.
  std::copy(damaged.begin(), damaged.end(), at);
  return out;
}

}  // namespace tarvok::test
