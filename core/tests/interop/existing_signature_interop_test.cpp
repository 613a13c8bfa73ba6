// Files whose existing signature is well formed but does not verify, checked against
// osslsigncode: what it cannot verify, our verify refuses, an append onto it is refused before
// the service hears of the file, and the embedding never reports it signed.
#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "authenticode/embed.hpp"
#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "file_fixture.hpp"
#include "formats/cfb_editor.hpp"
#include "formats/der.hpp"
#include "run_command.hpp"
#include "service/sign_fail.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

using der::DerNode;
using test::TempDir;

constexpr std::string_view kDamagedExisting =
    "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名: ";
const der::IndexPath kSignerInfos = {1, 0, 4};
const der::IndexPath kSigner = {1, 0, 4, 0};
const der::IndexPath kIndirectOid = {1, 0, 2, 0};
const der::IndexPath kIndirectDigest = {1, 0, 2, 1, 0, 1, 1};

SignFormat format_of(const std::string& name) {
  if (name.ends_with(".cab")) return SignFormat::Cab;
  if (name.ends_with(".msi")) return SignFormat::Msi;
  return SignFormat::Pe;
}

Bytes signature_of(const Bytes& file, SignFormat format) {
  TempDir dir;
  auto locked = open_locked_file(dir.put("f", file).string());
  if (!locked) throw std::runtime_error(locked.error().text());
  auto existing = read_existing_signature(*locked, format);
  if (!existing || !*existing) throw std::runtime_error("the file has no signature");
  return **existing;
}

// The file with its signature replaced by `signature`, written without any check.
Bytes with_signature(const Bytes& file, SignFormat format, const Bytes& signature) {
  TempDir dir;
  const auto path = dir.put("f", file);
  {
    auto locked = open_locked_file(path.string());
    if (!locked) throw std::runtime_error(locked.error().text());
    if (auto written = write_signature(*locked, signature, format); !written) {
      throw std::runtime_error(written.error().text());
    }
  }
  return test::read_file(path);
}

// The file's signature edited as a tree and written back.
Bytes with_edited_signature(const Bytes& file, SignFormat format,
                            const std::function<void(DerNode&)>& edit) {
  auto tree = parse_pkcs7(signature_of(file, format));
  if (!tree) throw std::runtime_error(tree.error().text());
  edit(*tree);
  return with_signature(file, format, der::encode_der_node(*tree));
}

DerNode& at(DerNode& root, const der::IndexPath& path) {
  DerNode* node = der::der_node_at_path(root, path);
  if (node == nullptr) throw std::logic_error("test path runs past the tree");
  return *node;
}

Bytes replaced_all(Bytes bytes, const Bytes& from, const Bytes& to) {
  for (auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
       it != bytes.end(); it = std::search(it, bytes.end(), from.begin(), from.end())) {
    it = std::copy(to.begin(), to.end(), it);
  }
  return bytes;
}

struct Damage {
  const char* what;
  // osslsigncode passes a nested signature without a signer by counting only the signers it
  // finds; verifiers that read one signer in every SignedData fail it, and so do we.
  bool osslsigncode_fails;
  // None where the damage does not apply to the format.
  std::function<std::optional<Bytes>(const Bytes& signed_file, SignFormat)> apply;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"the program changed after it was signed", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         if (format == SignFormat::Pe) {
           Bytes out = file;
           out[2] ^= 0x01;  // a DOS header field the loader ignores, covered by the digest
           return out;
         }
         if (format != SignFormat::Msi) return std::nullopt;
         TempDir dir;
         const auto path = dir.put("f", file);
         {
           auto locked = open_locked_file(path.string());
           LockedFileAccess io(*locked);
           auto editor = cfb::Editor::open(io);
           if (!editor || !editor->write("/\x05SummaryInformation", Bytes(64, 0x5A)) ||
               !editor->flush()) {
             throw std::runtime_error("the package could not be edited");
           }
         }
         return test::read_file(path);
       }},
      {"a flipped signature value", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         return with_edited_signature(file, format, [](DerNode& root) {
           DerNode* value = der::der_child_by_tag(at(root, kSigner).children, der::kTagOctetString);
           Bytes v(value->content().begin(), value->content().end());
           v[v.size() / 2] ^= 0x10;
           value->set_content(std::move(v));
         });
       }},
      {"a content digest one byte short", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         return with_edited_signature(file, format, [](DerNode& root) {
           DerNode& digest = at(root, kIndirectDigest);
           Bytes d(digest.content().begin(), digest.content().end() - 1);
           digest.set_content(std::move(d));
         });
       }},
      {"SHA-256 OIDs changed to SHA-384", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         const Bytes sha256 = der::encode_der_oid("2.16.840.1.101.3.4.2.1");
         const Bytes sha384 = der::encode_der_oid("2.16.840.1.101.3.4.2.2");
         return with_signature(file, format,
                               replaced_all(signature_of(file, format), sha256, sha384));
       }},
      {"the indirect data's OID changed", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         return with_edited_signature(file, format, [](DerNode& root) {
           auto other = der::parse_der(der::encode_der_oid("1.3.6.1.4.1.311.2.1.5"));
           at(root, kIndirectOid) = *other;
         });
       }},
      {"two SignerInfos", true,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         return with_edited_signature(file, format, [](DerNode& root) {
           DerNode& set = at(root, kSignerInfos);
           set.children.push_back(set.children.front());
         });
       }},
      {"a nested signature with no signer", false,
       [](const Bytes& file, SignFormat format) -> std::optional<Bytes> {
         return with_edited_signature(file, format, [](DerNode& root) {
           DerNode empty = root;
           at(empty, kSignerInfos).children.clear();
           ASSERT_TRUE(add_unauthenticated_attribute(at(root, kSigner), kOidNestedSignature,
                                                     der::encode_der_node(empty)));
         });
       }},
  };
  return all;
}

struct Base {
  std::string name;
  SignFormat format;
  Bytes file;
  bool osslsigncode_fails;
};

// Each fixture signed by the pipeline, then each damage that applies to its format.
std::vector<Base> damaged_bases(test::SignRig& rig) {
  std::vector<Base> out;
  for (const char* fixture : {"pe64.exe", "plain.cab", "streams.msi"}) {
    const std::string path = rig.copy_fixture(fixture, fmt::format("base-{}", fixture));
    SignResult signed_once = sign_file_task(path, rig.context(TimestampMode::disabled()));
    if (!signed_once.ok) throw std::runtime_error(signed_once.error.value_or(""));
    const Bytes file = test::read_file(path);
    const SignFormat format = format_of(fixture);
    for (const Damage& d : damages()) {
      if (auto damaged = d.apply(file, format)) {
        out.push_back({fmt::format("{}: {}", fixture, d.what), format, std::move(*damaged),
                       d.osslsigncode_fails});
      }
    }
  }
  return out;
}

// What our verify says of the file, or none when it passes.
std::optional<std::string> our_verdict(const std::string& path, SignFormat format) {
  auto locked = open_locked_file(path);
  if (!locked) return locked.error().text();
  auto verified = test::verify_file_signature(*locked, format);
  if (verified) return std::nullopt;
  return verified.error().text();
}

#define REQUIRE_OSSLSIGNCODE() \
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed"

// Every damaged base is one that osslsigncode cannot verify, and neither can we; the append is
// refused with what verify says before the service is asked, the file as it was. A replace
// goes through, and both verifiers accept what it wrote.
TEST(ExistingSignatureInterop, AnAppendOntoASignatureThatDoesNotVerifyIsRefusedBeforeSending) {
  REQUIRE_OSSLSIGNCODE();
  test::SignRig rig;
  int n = 0;
  for (const Base& base : damaged_bases(rig)) {
    SCOPED_TRACE(base.name);
    const std::string path = rig.dir.put(fmt::format("damaged-{}", ++n), base.file).string();
    const test::ToolVerdict theirs = test::osslsigncode_verify(path);
    EXPECT_EQ(theirs.ok, !base.osslsigncode_fails) << theirs.output;
    const std::optional<std::string> ours = our_verdict(path, base.format);
    ASSERT_TRUE(ours) << "our verify passes a signature osslsigncode fails";

    const std::size_t requests = rig.service.requests_for("sign-v4").size();
    SignResult appended = sign_file_task(path, rig.context(TimestampMode::disabled(), true));
    EXPECT_FALSE(appended.ok);
    EXPECT_EQ(appended.code, SignFailCode::MergeFail);
    EXPECT_EQ(appended.error.value_or(""), std::string(kDamagedExisting) + *ours);
    EXPECT_EQ(rig.service.requests_for("sign-v4").size(), requests);
    EXPECT_EQ(test::read_file(path), base.file);

    SignResult replaced = sign_file_task(path, rig.context(TimestampMode::disabled()));
    ASSERT_TRUE(replaced.ok) << replaced.error.value_or("");
    EXPECT_EQ(our_verdict(path, base.format), std::nullopt);
    const test::ToolVerdict after = test::osslsigncode_verify(path);
    EXPECT_TRUE(after.ok) << after.output;
    EXPECT_EQ(after.signatures, 1) << after.output;
  }
}

// Without the check before sending (the embedding run on its own), the check after the write
// verifies the whole file and fails where verify fails, in verify's words; the file is put back.
TEST(ExistingSignatureInterop, NestingOntoASignatureThatDoesNotVerifyNeverReportsSigned) {
  REQUIRE_OSSLSIGNCODE();
  test::SignRig rig;
  for (const Base& base : damaged_bases(rig)) {
    SCOPED_TRACE(base.name);
    TempDir dir;
    const auto path = dir.put("f", base.file);
    const std::optional<std::string> ours = our_verdict(path.string(), base.format);
    ASSERT_TRUE(ours);
    const Bytes signature = test::sign_content(base.file, base.format, DigestAlgorithm::Sha1);
    auto facts = test::signature_facts(signature);
    ASSERT_TRUE(facts) << facts.error().text();
    auto digests = test::file_digests(path, base.format, facts->algorithms);
    ASSERT_TRUE(digests) << digests.error().text();
    auto locked = open_locked_file(path.string());
    ASSERT_TRUE(locked) << locked.error().text();
    auto embedded = embed_signature({.file = std::move(*locked),
                                     .signature = signature,
                                     .expected_digests = *digests,
                                     .round_signatures = facts->signature_values,
                                     .verifying = {},
                                     .expected_timestamps = 0,
                                     .append = true,
                                     .format = base.format});
    ASSERT_FALSE(embedded);
    const std::string text = embedded.error().text();
    // Shape faults are found before the write, the others by the check after it.
    EXPECT_TRUE(text.ends_with(*ours)) << text << "\nverify: " << *ours;
    EXPECT_EQ(test::read_file(path), base.file);
  }
}

}  // namespace
}  // namespace tarvok
