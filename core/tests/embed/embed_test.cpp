#include "authenticode/embed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/locked_file_access.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "base/le.hpp"
#include "base/log.hpp"
#include "file_fixture.hpp"
#include "formats/cfb.hpp"
#include "formats/cfb_editor.hpp"
#include "formats/der.hpp"
#include "formats/pe.hpp"
#include "pe_fixture.hpp"
#include "pki/authenticode_signer.hpp"
#include "pki/timestamp_token.hpp"
#include "run_command.hpp"
#include "service/sign_fail.hpp"
#include "sign/progress.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

using test::TempDir;

Bytes fixture_bytes(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
}

struct Outcome {
  Result<VerifyReport> report;
  Bytes file;                     // the file's bytes afterwards
  std::vector<SignStage> stages;  // progress events seen
  std::string path;
};

// Runs the embedding task on a copy of `content` as the sign pipeline would.
// The expected digests are those of `alg`, the algorithm the signature was made with.
Outcome embed(const Bytes& content, SignFormat format, const Bytes& signature, bool append,
              const std::function<void(EmbedJob&)>& adjust = {},
              DigestAlgorithm alg = DigestAlgorithm::Sha256) {
  TempDir dir;
  auto path = dir.put("f", content);
  const DigestAlgorithm ids[] = {alg};
  auto digests = test::file_digests(path, format, ids);
  auto file = open_locked_file(path.string());
  EXPECT_TRUE(file) << file.error().text();
  auto stages = std::make_shared<std::vector<SignStage>>();
  EmbedJob job{.file = std::move(*file),
               .signature = signature,
               .expected_digests = digests ? *digests : DigestList{},
               .round_signatures = {},
               .verifying = [stages] { stages->push_back(SignStage::Verify); },
               .expected_timestamps = 0,
               .append = append,
               .format = format};
  if (auto values = list_signer_infos(*parse_pkcs7(signature)); values) {
    for (const auto& p : *values) {
      auto tree = parse_pkcs7(signature);
      job.round_signatures.insert(
          *signer_signature_value(der::der_node_at_path(*tree, p)->children));
    }
  }
  if (adjust) adjust(job);
  Outcome out{embed_signature(std::move(job)).map([](const Embedded& e) { return e.report; }),
              {},
              {},
              path.string()};
  out.file = test::read_file(path);
  out.stages = *stages;
  // Every file reported signed passes both verifiers as it is on disk.
  if (out.report) {
    auto both = test::verified_by_both(path.string());
    EXPECT_TRUE(both) << both.error().text();
  }
  return out;
}

std::optional<SignFailCode> code_of(const Error& error) {
  auto failure = SignFailError::find(error);
  if (!failure) return std::nullopt;
  return failure->code;
}

// The signature values of the file's signatures in the order flatten_signatures gives them.
std::vector<Bytes> flattened_values(const Bytes& file, SignFormat format) {
  std::vector<Bytes> out;
  TempDir dir;
  auto locked = open_locked_file(dir.put("f", file).string());
  auto sig = read_existing_signature(*locked, format);
  EXPECT_TRUE(sig && *sig);
  if (!sig || !*sig) return out;
  auto tree = parse_pkcs7(**sig);
  EXPECT_TRUE(tree) << tree.error().text();
  auto flat = flatten_signatures(*tree);
  EXPECT_TRUE(flat) << flat.error().text();
  for (const Bytes& s : *flat) out.push_back(test::first_signature_value(s));
  return out;
}

struct FormatCase {
  const char* fixture_name;
  SignFormat format;
};
const FormatCase kFormats[] = {
    {"pe32.exe", SignFormat::Pe},          {"pe32-signed.exe", SignFormat::Pe},
    {"pe64.exe", SignFormat::Pe},          {"plain.cab", SignFormat::Cab},
    {"plain-signed.cab", SignFormat::Cab}, {"streams.msi", SignFormat::Msi},
    {"nested.msi", SignFormat::Msi},       {"catalog.cat", SignFormat::Cat}};

TEST(Embed, ReplacesAndVerifiesEveryFormat) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.fixture_name);
    const Bytes content = fixture_bytes(c.fixture_name);
    for (DigestAlgorithm alg : {DigestAlgorithm::Sha256, DigestAlgorithm::Sha1}) {
      Bytes sig = test::sign_content(content, c.format, alg);
      Outcome out = embed(content, c.format, sig, false, {}, alg);
      ASSERT_TRUE(out.report) << out.report.error().text();
      EXPECT_EQ(out.report->signatures, 1u);
      EXPECT_EQ(out.report->digest_algos,
                std::vector<std::string>{std::string(algorithm_name(alg))});
      EXPECT_EQ(out.report->timestamps, 0u);
      EXPECT_EQ(out.stages, std::vector<SignStage>{SignStage::Verify});
      EXPECT_EQ(flattened_values(out.file, c.format),
                std::vector<Bytes>{test::first_signature_value(sig)});
    }
  }
}

TEST(Embed, AppendsNestThreeSignaturesInOrder) {
  for (const auto& c : kFormats) {
    if (c.format == SignFormat::Cat) continue;
    SCOPED_TRACE(c.fixture_name);
    Bytes file = fixture_bytes(c.fixture_name);
    std::vector<Bytes> values;
    // The first append to an unsigned file writes the signature alone; to a signed one it nests.
    std::vector<Bytes> existing;
    {
      TempDir dir;
      auto locked = open_locked_file(dir.put("f", file).string());
      auto sig = read_existing_signature(*locked, c.format);
      ASSERT_TRUE(sig);
      if (*sig) existing = flattened_values(file, c.format);
    }
    // A different algorithm each round: RSA signatures over equal content would be equal.
    for (DigestAlgorithm alg : kAllDigestAlgorithms) {
      Bytes sig = test::sign_content(file, c.format, alg);
      Outcome out = embed(file, c.format, sig, true, {}, alg);
      ASSERT_TRUE(out.report) << algorithm_name(alg) << ": " << out.report.error().text();
      // The whole file is verified: what it held and every round so far.
      EXPECT_EQ(out.report->signatures, existing.size() + values.size() + 1);
      EXPECT_EQ(out.report->digest_algos.size(), out.report->signatures);
      EXPECT_NE(std::find(out.report->digest_algos.begin(), out.report->digest_algos.end(),
                          algorithm_name(alg)),
                out.report->digest_algos.end());
      values.push_back(test::first_signature_value(sig));
      file = out.file;
    }
    std::vector<Bytes> expected = existing;
    expected.insert(expected.end(), values.begin(), values.end());
    EXPECT_EQ(flattened_values(file, c.format), expected);

    // Stored order of the nested values: newest first, then oldest onwards.
    TempDir dir;
    auto locked = open_locked_file(dir.put("f", file).string());
    auto tree = parse_pkcs7(**read_existing_signature(*locked, c.format));
    auto signers = list_signer_infos(*tree);
    ASSERT_TRUE(signers);
    std::vector<Bytes> stored;
    for (const auto& p : *signers) {
      if (p.size() <= 4) continue;  // the primary
      if (p.size() == 12) {
        stored.push_back(*signer_signature_value(der::der_node_at_path(*tree, p)->children));
      }
    }
    std::vector<Bytes> nested(expected.begin() + 1, expected.end());
    std::vector<Bytes> want{nested.back()};
    want.insert(want.end(), nested.begin(), nested.end() - 1);
    EXPECT_EQ(stored, want);
  }
}

TEST(Embed, CountsTimestampTokensOfTheRound) {
  const Bytes content = fixture_bytes("pe32.exe");
  Bytes sig = test::sign_content(content, SignFormat::Pe);
  auto tree = parse_pkcs7(sig);
  auto signers = list_signer_infos(*tree);
  der::DerNode* signer = der::der_node_at_path(*tree, signers->front());
  Bytes token = test::make_timestamp_token(*signer_signature_value(signer->children));
  ASSERT_TRUE(add_unauthenticated_attribute(*signer, kOidTimestampToken, token));
  Bytes stamped = der::encode_der_node(*tree);
  Outcome out = embed(content, SignFormat::Pe, stamped, false,
                      [](EmbedJob& job) { job.expected_timestamps = 1; });
  ASSERT_TRUE(out.report) << out.report.error().text();
  EXPECT_EQ(out.report->timestamps, 1u);
}

constexpr const char* kDamagedExisting =
    "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名: 签名结构已损坏: SignedData 的 "
    "digestAlgorithms: 不是 OID（tag=0x08）";

TEST(Embed, MergeFailuresLeaveTheFileAloneAndReportNothing) {
  const Bytes pe = fixture_bytes("pe32.exe");
  const Bytes pe_sig = test::sign_content(pe, SignFormat::Pe);
  const Bytes signed_pe = embed(pe, SignFormat::Pe, pe_sig, false).file;
  // A package whose signature stream comes with the extended one.
  const Bytes msi = fixture_bytes("streams.msi");
  const Bytes msi_sig = test::sign_content(msi, SignFormat::Msi);
  Bytes msi_with_ex = embed(msi, SignFormat::Msi, msi_sig, false).file;
  {
    TempDir dir;
    auto path = dir.put("m", msi_with_ex);
    {
      auto locked = open_locked_file(path.string());
      LockedFileAccess io(*locked);
      auto ed = cfb::Editor::open(io);
      ASSERT_TRUE(ed->write(msi_stream_path(kMsiSignatureExStream), Bytes(32, 1)));
      ASSERT_TRUE(ed->flush());
    }
    msi_with_ex = test::read_file(path);
  }
  const Bytes cab = fixture_bytes("plain.cab");
  const Bytes cab_sig = test::sign_content(cab, SignFormat::Cab);
  const Bytes signed_cab = embed(cab, SignFormat::Cab, cab_sig, false).file;
  const Bytes signed_msi = embed(msi, SignFormat::Msi, msi_sig, false).file;
  Bytes garbage_pe = signed_pe;
  garbage_pe[garbage_pe.size() - 30] ^= 0xFF;  // inside the DER of the table, breaking it
  garbage_pe[pe.size() + 8] = 0x04;            // not a SEQUENCE

  struct Case {
    const char* what;
    Bytes content;
    SignFormat format;
    Bytes signature;
    bool append;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"append to catalog", fixture_bytes("catalog.cat"), SignFormat::Cat,
       test::sign_content(fixture_bytes("catalog.cat"), SignFormat::Cat), true,
       "cat 文件不支持追加签名"},
      {"empty signature", pe, SignFormat::Pe, {}, false, "签名数据为空"},
      {"existing not PKCS#7", garbage_pe, SignFormat::Pe, pe_sig, true,
       "源文件里已有的签名不是合法 PKCS#7: "},
      {"new not PKCS#7", signed_pe, SignFormat::Pe, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, true,
       "新签名不是合法的 PKCS#7: "},
      {"append beside an extended signature", msi_with_ex, SignFormat::Msi, msi_sig, true,
       "MSI 含有 MsiDigitalSignatureEx 扩展签名，追加签名会使已有签名失效，无法追加签名"},
      {"format error", Bytes(600, 0x4D), SignFormat::Pe, pe_sig, false, "解析 PE 头: "},
      // Nested into a signature that other verifiers cannot read, the new one would be lost.
      {"append onto a damaged PE signature",
       test::with_damaged_signature(signed_pe, SignFormat::Pe), SignFormat::Pe, pe_sig, true,
       kDamagedExisting},
      {"append onto a damaged cabinet signature",
       test::with_damaged_signature(signed_cab, SignFormat::Cab), SignFormat::Cab, cab_sig, true,
       kDamagedExisting},
      {"append onto a damaged package signature",
       test::with_damaged_signature(signed_msi, SignFormat::Msi), SignFormat::Msi, msi_sig, true,
       kDamagedExisting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = embed(c.content, c.format, c.signature, c.append);
    ASSERT_FALSE(out.report);
    EXPECT_EQ(out.report.error().text().rfind(c.error, 0), 0u) << out.report.error().text();
    EXPECT_EQ(code_of(out.report.error()), SignFailCode::MergeFail);
    EXPECT_EQ(out.file, c.content);
    EXPECT_TRUE(out.stages.empty());
  }
}

// The damaged signature is no base to nest on, but is replaced as any other; the damaged file
// does not verify.
TEST(Embed, ADamagedSignatureIsReplacedAndDoesNotVerify) {
  for (const auto& [name, format] :
       {std::pair{"pe32.exe", SignFormat::Pe}, std::pair{"plain.cab", SignFormat::Cab},
        std::pair{"streams.msi", SignFormat::Msi}}) {
    SCOPED_TRACE(name);
    const Bytes content = fixture_bytes(name);
    const Bytes sig = test::sign_content(content, format);
    const Bytes damaged =
        test::with_damaged_signature(embed(content, format, sig, false).file, format);
    {
      TempDir dir;
      auto locked = open_locked_file(dir.put("f", damaged).string());
      ASSERT_TRUE(locked) << locked.error().text();
      auto verified = test::verify_file_signature(*locked, format);
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().text().find("不是 OID（tag=0x08）"), std::string::npos)
          << verified.error().text();
    }
    Outcome replaced = embed(damaged, format, test::sign_content(damaged, format), false);
    EXPECT_TRUE(replaced.report) << replaced.report.error().text();
  }
}

TEST(Embed, VerifyFailuresComeAfterTheWriteAndTheProgressEvent) {
  const Bytes pe = fixture_bytes("pe32.exe");
  const Bytes sig = test::sign_content(pe, SignFormat::Pe);
  Outcome out = embed(pe, SignFormat::Pe, sig, false, [](EmbedJob& job) {
    job.expected_digests.front().second[0] ^= 1;  // not what was signed
  });
  ASSERT_FALSE(out.report);
  EXPECT_EQ(code_of(out.report.error()), SignFailCode::VerifyFail);
  EXPECT_EQ(out.report.error().text().rfind(
                "签名已写入，但校验未通过，文件已恢复原样: 签名校验失败: " + out.path + ": ", 0),
            0u)
      << out.report.error().text();
  EXPECT_EQ(out.stages, std::vector<SignStage>{SignStage::Verify});
  EXPECT_EQ(out.file, pe);

  Outcome missing =
      embed(pe, SignFormat::Pe, sig, false, [](EmbedJob& job) { job.expected_timestamps = 1; });
  ASSERT_FALSE(missing.report);
  EXPECT_EQ(code_of(missing.report.error()), SignFailCode::VerifyFail);
}

// A signature that fails our own read-back leaves no trace: every format, replacing or
// appending, over an unsigned or a signed file, is put back byte for byte. The signature read
// back must be this round's in either mode: a valid signature of someone else over the same
// file is no success of ours.
TEST(Embed, AFileThatFailsItsReadBackIsPutBackAsItWas) {
  struct Case {
    const char* name;
    std::function<void(EmbedJob&)> adjust;
    std::string cause;  // what the read-back found, after the file's path
  };
  const Case cases[] = {
      // The signature carries no time-stamp token.
      {"a token missing", [](EmbedJob& job) { job.expected_timestamps = 1; },
       ": 新签名与准备时的不符: 时间戳数量不足：本轮应有 1 个，实际校验通过 0 个"},
      {"no signer of this round",
       [](EmbedJob& job) { job.round_signatures = {to_bytes("another round's signature value")}; },
       ": 新签名与准备时的不符: 没有找到本轮新增的签名"},
  };
  for (const auto& c : kFormats) {
    const Bytes content = fixture_bytes(c.fixture_name);
    const Bytes sig = test::sign_content(content, c.format);
    for (bool append : {false, true}) {
      if (append && c.format == SignFormat::Cat) continue;
      for (const Case& failing : cases) {
        SCOPED_TRACE(fmt::format("{} {}, {}", c.fixture_name, append ? "appended" : "replaced",
                                 failing.name));
        Outcome out = embed(content, c.format, sig, append, failing.adjust);
        ASSERT_FALSE(out.report);
        EXPECT_EQ(code_of(out.report.error()), SignFailCode::VerifyFail);
        EXPECT_EQ(
            out.report.error().text(),
            "签名已写入，但校验未通过，文件已恢复原样: 签名校验失败: " + out.path + failing.cause);
        EXPECT_EQ(out.stages, std::vector<SignStage>{SignStage::Verify});
        EXPECT_EQ(out.file, content);
      }
    }
  }
}

// A certificate table with more than its first entry: a second one, as a boot loader signed by
// two parties carries, or zero bytes after it. Other verifiers read a table of one entry only
// and call any other corrupted, so our verify fails it too and an append, which would keep the
// rest, is refused before anything is written; a replacement leaves one entry and passes both.
TEST(Embed, AppendRefusesACertificateTableWithMoreThanItsFirstEntry) {
  const Bytes pe = fixture_bytes("pe32.exe");
  const Bytes signed_pe =
      embed(pe, SignFormat::Pe, test::sign_content(pe, SignFormat::Pe), false).file;
  const Bytes foreign = to_bytes("someone else's entry");  // 8 + 20 bytes, padded to 32
  Bytes second;
  le::put_u32(second, static_cast<std::uint32_t>(8 + foreign.size()));
  le::put_u16(second, 0x0200);
  le::put_u16(second, 0x0EF1);
  second.insert(second.end(), foreign.begin(), foreign.end());
  second.resize(32, 0);
  const std::pair<const char*, Bytes> rests[] = {
      {"a second entry", second}, {"8 zero bytes", Bytes(8, 0)}, {"64 zero bytes", Bytes(64, 0)}};
  for (const auto& [what, rest] : rests) {
    SCOPED_TRACE(what);
    auto before = locate_pe_headers(signed_pe, signed_pe.size());
    ASSERT_TRUE(before) << before.error().text();
    Bytes longer = signed_pe;
    longer.insert(longer.end(), rest.begin(), rest.end());
    Bytes size;
    le::put_u32(size, static_cast<std::uint32_t>(before->cert_table_size + rest.size()));
    std::copy(size.begin(), size.end(),
              longer.begin() + static_cast<std::ptrdiff_t>(before->cert_dir_offset + 4));
    const std::string table_text = fmt::format(
        "PE 证书表在第一个条目之后还有 {} 字节，其他校验程序会认为证书表已损坏", rest.size());
    {
      TempDir dir;
      const auto path = dir.put("f", longer);
      if (test::find_program("osslsigncode")) {
        EXPECT_FALSE(test::osslsigncode_verify(path.string()).ok);
      }
      auto locked = open_locked_file(path.string());
      ASSERT_TRUE(locked) << locked.error().text();
      auto verified = test::verify_file_signature(*locked, SignFormat::Pe);
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().text(), table_text);
      auto base = check_nesting_base(*locked, SignFormat::Pe);
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error().text(),
                "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名: " + table_text);
    }

    const Bytes added = test::sign_content(longer, SignFormat::Pe, DigestAlgorithm::Sha1);
    Outcome appended = embed(longer, SignFormat::Pe, added, true, {}, DigestAlgorithm::Sha1);
    ASSERT_FALSE(appended.report);
    EXPECT_EQ(appended.report.error().text(),
              "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名: " + table_text);
    EXPECT_EQ(code_of(appended.report.error()), SignFailCode::MergeFail);
    EXPECT_EQ(appended.file, longer);
    EXPECT_TRUE(appended.stages.empty());

    Outcome replaced = embed(longer, SignFormat::Pe, added, false, {}, DigestAlgorithm::Sha1);
    ASSERT_TRUE(replaced.report) << replaced.report.error().text();
    auto alone = locate_pe_headers(replaced.file, replaced.file.size());
    ASSERT_TRUE(alone);
    EXPECT_EQ(test::get_u32(replaced.file, alone->cert_table_offset), alone->cert_table_size);
  }
}

// Streams whose names differ from the signature streams' only in case are content like any
// other: hashed, kept by a replacement and by an append, and never read as a signature.
TEST(Embed, StreamsNamedLikeTheSignatureStreamsInAnotherCaseAreContent) {
  const std::string names[] = {
      "\x05"
      "DIGITALSIGNATURE",
      "\x05"
      "digitalsignature",
      "\x05"
      "MSIDIGITALSIGNATUREEX"};
  const Bytes msi = fixture_bytes("streams.msi");
  const DigestAlgorithm sha256[] = {DigestAlgorithm::Sha256};
  TempDir plain_dir;
  const auto plain_digest = test::file_digests(plain_dir.put("p", msi), SignFormat::Msi, sha256);
  ASSERT_TRUE(plain_digest) << plain_digest.error().text();
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(1));
    const std::string path = msi_stream_path(name);
    const Bytes content = to_bytes("not a signature, but part of the package");
    TempDir dir;
    const auto file = dir.put("m", msi);
    {
      auto locked = open_locked_file(file.string());
      ASSERT_TRUE(locked) << locked.error().text();
      LockedFileAccess io(*locked);
      auto ed = cfb::Editor::open(io);
      ASSERT_TRUE(ed) << ed.error().text();
      ASSERT_TRUE(ed->write(path, content));
      ASSERT_TRUE(ed->flush());
    }
    const Bytes package = test::read_file(file);
    const auto digest = test::file_digests(file, SignFormat::Msi, sha256);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_NE(*digest, *plain_digest);
    {
      auto locked = open_locked_file(file.string());
      ASSERT_TRUE(locked) << locked.error().text();
      auto existing = read_existing_signature(*locked, SignFormat::Msi);
      ASSERT_TRUE(existing) << existing.error().text();
      EXPECT_FALSE(*existing);
      auto verified = test::verify_file_signature(*locked, SignFormat::Msi);
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().text(), "文件里找不到签名: " + file.string());
    }
    const auto kept = [&](const Bytes& signed_package) {
      ViewSource src(signed_package);
      auto reader = cfb::Reader::open(src);
      EXPECT_TRUE(reader) << reader.error().text();
      if (!reader) return false;
      auto entry = reader->find(path);
      return entry && reader->read_stream(*entry).value_or(Bytes{}) == content;
    };
    Outcome replaced =
        embed(package, SignFormat::Msi, test::sign_content(package, SignFormat::Msi), false);
    ASSERT_TRUE(replaced.report) << replaced.report.error().text();
    EXPECT_TRUE(kept(replaced.file));
    Outcome appended =
        embed(replaced.file, SignFormat::Msi,
              test::sign_content(replaced.file, SignFormat::Msi, DigestAlgorithm::Sha1), true, {},
              DigestAlgorithm::Sha1);
    ASSERT_TRUE(appended.report) << appended.report.error().text();
    EXPECT_EQ(appended.report->signatures, 2u);
    EXPECT_TRUE(kept(appended.file));
    if (test::find_program("gsf")) {
      // gsf reads both streams of the names that differ only in case.
      const auto out = dir.put("signed", appended.file);
      const auto list = test::run_command({"gsf", "list", out.string()});
      EXPECT_EQ(list.exit_code, 0) << list.output;
      EXPECT_NE(list.output.find(fmt::format("{} {}\n", content.size(), name)), std::string::npos)
          << list.output;
      EXPECT_NE(list.output.find(std::string(kMsiSignatureStream) + "\n"), std::string::npos)
          << list.output;
    }
  }
}

// The signature with its first certificate's validity turned from a SEQUENCE into a SET: the
// DER stays readable and the fields our verify reads stay where they are, but the certificate is
// no X.509 certificate any more, so other verifiers cannot read the signature at all.
Bytes with_unparsable_certificate(const Bytes& signature) {
  auto tree = parse_pkcs7(signature);
  EXPECT_TRUE(tree) << tree.error().text();
  der::DerNode* signed_data = tree->child(1)->child(0);
  der::DerNode* certificates = der::der_child_by_tag(signed_data->children, der::kTagContext0);
  der::DerNode* tbs = certificates->child(0)->child(0);
  const std::size_t v = tbs->child(0)->tag == der::kTagContext0 ? 1 : 0;
  tbs->child(v + 3)->tag = der::kTagSet;
  return der::encode_der_node(*tree);
}

// A signature one of whose certificates does not parse is as damaged as any other: verify fails
// it, an append onto it is refused before anything is written, a replacement passes.
TEST(Embed, ASignatureWithACertificateThatDoesNotParseIsNoBase) {
  for (const auto& [name, format] :
       {std::pair{"pe32.exe", SignFormat::Pe}, std::pair{"plain.cab", SignFormat::Cab},
        std::pair{"streams.msi", SignFormat::Msi}}) {
    SCOPED_TRACE(name);
    const Bytes content = fixture_bytes(name);
    const Bytes damaged_sig = with_unparsable_certificate(test::sign_content(content, format));
    TempDir dir;
    const auto path = dir.put("f", content);
    {
      auto locked = open_locked_file(path.string());
      ASSERT_TRUE(locked) << locked.error().text();
      ASSERT_TRUE(write_signature(*locked, damaged_sig, format));
    }
    const Bytes damaged = test::read_file(path);
    if (test::find_program("osslsigncode")) {
      EXPECT_FALSE(test::osslsigncode_verify(path.string()).ok);
    }
    {
      auto locked = open_locked_file(path.string());
      ASSERT_TRUE(locked) << locked.error().text();
      auto verified = test::verify_file_signature(*locked, format);
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().text().find("签名结构已损坏"), std::string::npos)
          << verified.error().text();
    }
    Outcome appended =
        embed(damaged, format, test::sign_content(damaged, format, DigestAlgorithm::Sha1), true, {},
              DigestAlgorithm::Sha1);
    ASSERT_FALSE(appended.report);
    EXPECT_EQ(
        appended.report.error().text().rfind(
            "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名: 签名结构已损坏: ", 0),
        0u)
        << appended.report.error().text();
    EXPECT_EQ(code_of(appended.report.error()), SignFailCode::MergeFail);
    EXPECT_EQ(appended.file, damaged);
    Outcome replaced = embed(damaged, format, test::sign_content(damaged, format), false);
    EXPECT_TRUE(replaced.report) << replaced.report.error().text();
  }
}

// Another program that ignores the advisory lock changes the file while it is being signed: a
// change before the write keeps the signature out of the file, one after it fails the result.
TEST(Embed, AChangeByAnotherProgramFailsTheSignature) {
  const Bytes pe = fixture_bytes("pe32.exe");
  const Bytes sig = test::sign_content(pe, SignFormat::Pe);
  const std::function<void(const std::string&)> changes[] = {
      [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << 'x'; },
      [](const std::string& path) {
        // Same size, other bytes, and a modification time set back as a copy tool may do.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "y", 1, 100), 1);
        const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
      }};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    Bytes changed;
    Outcome before = embed(pe, SignFormat::Pe, sig, false, [&](EmbedJob& job) {
      changes[i](job.file.path());
      changed = test::read_file(job.file.path());
    });
    ASSERT_FALSE(before.report);
    EXPECT_EQ(before.report.error().text(),
              "文件在准备签名后被其他程序修改，未写入签名: " + before.path);
    EXPECT_EQ(code_of(before.report.error()), SignFailCode::MergeFail);
    EXPECT_EQ(before.file, changed);
    EXPECT_TRUE(before.stages.empty());

    Outcome after = embed(pe, SignFormat::Pe, sig, false, [&](EmbedJob& job) {
      job.verifying = [&changes, i, path = job.file.path()] { changes[i](path); };
    });
    ASSERT_FALSE(after.report);
    EXPECT_EQ(
        after.report.error().text(),
        "签名已写入，但校验未通过: 文件在写入签名后被其他程序修改，签名已失效: " + after.path);
    EXPECT_EQ(code_of(after.report.error()), SignFailCode::VerifyFail);
  }
}

}  // namespace
}  // namespace tarvok
