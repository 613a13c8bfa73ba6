// Our signed files checked by independent tools: osslsigncode (byte-for-byte comparison where it
// embeds the same way, and its verifier for everything), msiinfo and gsf for edited packages.
#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "authenticode/embed.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "bounded_child.hpp"
#include "cfb_fixture.hpp"
#include "file_fixture.hpp"
#include "formats/cfb.hpp"
#include "pki/authenticode_signer.hpp"
#include "pki/test_pki.hpp"
#include "run_command.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::TempDir;

const fs::path kFixtures = TARVOK_FIXTURES_DIR;

Bytes fixture_bytes(const std::string& name) {
  return test::fixture_file("files/" + name, kFixtures);
}

#define REQUIRE_TOOL(name) \
  if (!test::find_program(name)) GTEST_SKIP() << name << " is not installed"

// Embeds as the sign pipeline does and returns the file's bytes; the embedding's own
// verification must pass.
Bytes embed(const Bytes& content, SignFormat format, const Bytes& signature, bool append) {
  TempDir dir;
  auto path = dir.put("f", content);
  auto facts = test::signature_facts(signature);
  EXPECT_TRUE(facts) << facts.error().text();
  auto digests = test::file_digests(path, format, facts->algorithms);
  EXPECT_TRUE(digests) << digests.error().text();
  auto file = open_locked_file(path.string());
  EXPECT_TRUE(file) << file.error().text();
  EmbedJob job{.file = std::move(*file),
               .signature = signature,
               .expected_digests = *digests,
               .round_signatures = facts->signature_values,
               .verifying = {},
               .expected_timestamps = facts->timestamps,
               .append = append,
               .format = format};
  auto report = embed_signature(std::move(job));
  EXPECT_TRUE(report) << report.error().text();
  return test::read_file(path);
}

// osslsigncode's verdict on a file: the number of signatures it verified, or -1 on failure.
int ossl_verified(const fs::path& path) {
  auto r = run_command({"osslsigncode", "verify", "-in", path.string(), "-CAfile",
                        (kFixtures / "pki" / "root.pem").string()});
  if (r.exit_code != 0 || r.output.find("Succeeded") == std::string::npos) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  auto at = r.output.find("Number of verified signatures: ");
  if (at == std::string::npos) return -1;
  return std::stoi(r.output.substr(at + 31));
}

struct Signed {
  Bytes file;       // osslsigncode's signed file
  Bytes signature;  // the signature it embedded
};

Signed ossl_sign(const Bytes& content, const std::string& hash) {
  TempDir dir;
  auto in = dir.put("in", content);
  auto out = dir.path() / "out";
  auto sig = dir.path() / "sig.der";
  auto s = run_command({"osslsigncode", "sign", "-certs",
                        (kFixtures / "pki" / "codesign-chain.pem").string(), "-key",
                        (kFixtures / "pki" / "codesign.key").string(), "-h", hash, "-in",
                        in.string(), "-out", out.string()});
  EXPECT_EQ(s.exit_code, 0) << s.output;
  auto e =
      run_command({"osslsigncode", "extract-signature", "-in", out.string(), "-out", sig.string()});
  EXPECT_EQ(e.exit_code, 0) << e.output;
  return {test::read_file(out), test::read_file(sig)};
}

TEST(EmbedInterop, PeAndCabinetMatchOsslsigncodeByteForByte) {
  REQUIRE_TOOL("osslsigncode");
  for (const char* name :
       {"pe32.exe", "pe64.exe", "lib64.dll", "pe32-signed.exe", "plain.cab", "plain-signed.cab"}) {
    SCOPED_TRACE(name);
    const Bytes content = fixture_bytes(name);
    SignFormat format = std::string(name).ends_with(".cab") ? SignFormat::Cab : SignFormat::Pe;
    Signed theirs = ossl_sign(content, "sha256");
    ASSERT_FALSE(theirs.signature.empty());
    Bytes ours = embed(content, format, theirs.signature, false);
    EXPECT_TRUE(ours == theirs.file) << ours.size() << " vs " << theirs.file.size();
  }
}

TEST(EmbedInterop, OsslsigncodeVerifiesReplacedAndThreeTimesAppendedFiles) {
  REQUIRE_TOOL("osslsigncode");
  struct Case {
    const char* name;
    SignFormat format;
  };
  for (Case c : {Case{"pe32.exe", SignFormat::Pe}, Case{"pe32-signed.exe", SignFormat::Pe},
                 Case{"plain.cab", SignFormat::Cab}, Case{"plain-signed.cab", SignFormat::Cab},
                 Case{"streams.msi", SignFormat::Msi}, Case{"nested.msi", SignFormat::Msi}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bytes file = fixture_bytes(c.name);
    file = embed(file, c.format, test::sign_content(file, c.format), false);
    EXPECT_EQ(ossl_verified(dir.put("replaced", file)), 1);
    int expected = 1;
    for (DigestAlgorithm alg :
         {DigestAlgorithm::Sha1, DigestAlgorithm::Sha384, DigestAlgorithm::Sha512}) {
      file = embed(file, c.format, test::sign_content(file, c.format, alg), true);
      EXPECT_EQ(ossl_verified(dir.put("appended", file)), ++expected);
    }
  }
}

// A package signed with the extended signature stream: its digest starts with the pre-hash of
// the package's metadata, which the stream holds. Our verify reads it as osslsigncode does, and
// fails it as osslsigncode does once a stream's metadata changed.
TEST(EmbedInterop, VerifyReadsAPackageWithAnExtendedSignature) {
  REQUIRE_TOOL("osslsigncode");
  // osslsigncode cannot read back what it writes of nested.msi with the stream, so one package.
  for (const char* name : {"streams.msi"}) {
    for (const char* hash : {"sha256", "sha1", "sha512"}) {
      SCOPED_TRACE(fmt::format("{} {}", name, hash));
      TempDir dir;
      const auto in = dir.put("in.msi", fixture_bytes(name));
      const auto out = dir.path() / "out.msi";
      auto s = run_command({"osslsigncode", "sign", "-add-msi-dse", "-certs",
                            (kFixtures / "pki" / "codesign-chain.pem").string(), "-key",
                            (kFixtures / "pki" / "codesign.key").string(), "-h", hash, "-in",
                            in.string(), "-out", out.string()});
      ASSERT_EQ(s.exit_code, 0) << s.output;
      ASSERT_EQ(ossl_verified(out), 1);
      {
        auto locked = open_locked_file(out.string());
        ASSERT_TRUE(locked) << locked.error().text();
        auto ours = test::verify_file_signature(*locked, SignFormat::Msi);
        ASSERT_TRUE(ours) << ours.error().text();
        EXPECT_EQ(ours->signatures, 1u);
        EXPECT_EQ(ours->digest_algos, std::vector<std::string>{hash});
      }

      // A stream's modification time is metadata only the pre-hash covers.
      Bytes changed = test::read_file(out);
      {
        ViewSource src(changed);
        auto reader = cfb::Reader::open(src);
        ASSERT_TRUE(reader) << reader.error().text();
        const std::uint32_t entry = reader->children(0).front();
        const std::uint32_t per_sector = reader->sector_size() / 128;
        const std::size_t at = (std::size_t{reader->directory_sectors()[entry / per_sector]} + 1) *
                                   reader->sector_size() +
                               128 * (entry % per_sector);
        changed[at + 108] ^= 0x01;
      }
      const auto tampered = dir.put("tampered.msi", changed);
      auto theirs = run_command({"osslsigncode", "verify", "-in", tampered.string(), "-CAfile",
                                 (kFixtures / "pki" / "root.pem").string()});
      EXPECT_NE(theirs.exit_code, 0) << theirs.output;
      auto locked = open_locked_file(tampered.string());
      ASSERT_TRUE(locked) << locked.error().text();
      auto ours = test::verify_file_signature(*locked, SignFormat::Msi);
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().text(), "MsiDigitalSignatureEx 与包的元数据不符");
    }
  }
}

// One damaged tag in the existing signature: osslsigncode can neither verify the file nor nest
// onto it, and neither do we; a replacing signature verifies.
TEST(EmbedInterop, ADamagedSignatureIsNoBaseToNestOnForEitherTool) {
  REQUIRE_TOOL("osslsigncode");
  for (const auto& [name, format] :
       {std::pair{"pe32.exe", SignFormat::Pe}, std::pair{"plain.cab", SignFormat::Cab},
        std::pair{"streams.msi", SignFormat::Msi}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const Bytes content = fixture_bytes(name);
    const Bytes damaged = test::with_damaged_signature(
        embed(content, format, test::sign_content(content, format), false), format);
    const auto path = dir.put("damaged", damaged);
    auto verify = run_command({"osslsigncode", "verify", "-in", path.string(), "-CAfile",
                               (kFixtures / "pki" / "root.pem").string()});
    EXPECT_NE(verify.exit_code, 0) << verify.output;
    auto nest = run_command({"osslsigncode", "sign", "-nest", "-certs",
                             (kFixtures / "pki" / "codesign-chain.pem").string(), "-key",
                             (kFixtures / "pki" / "codesign.key").string(), "-in", path.string(),
                             "-out", (dir.path() / "nested").string()});
    EXPECT_NE(nest.exit_code, 0) << nest.output;

    auto locked = open_locked_file(path.string());
    ASSERT_TRUE(locked) << locked.error().text();
    EXPECT_FALSE(test::verify_file_signature(*locked, format));
    const Bytes replaced = embed(damaged, format, test::sign_content(damaged, format), false);
    EXPECT_EQ(ossl_verified(dir.put("replaced", replaced)), 1);
  }
}

TEST(EmbedInterop, CatalogSignedByOsslsigncodeIsWrittenAsTheFile) {
  REQUIRE_TOOL("osslsigncode");
  const Bytes catalog = fixture_bytes("catalog.cat");
  Signed theirs = ossl_sign(catalog, "sha256");
  ASSERT_FALSE(theirs.file.empty());
  Bytes ours = embed(catalog, SignFormat::Cat, theirs.file, false);
  EXPECT_EQ(ours, theirs.file);
  TempDir dir;
  EXPECT_EQ(ossl_verified(dir.put("c.cat", ours)), 1);
}

// Checks that msiinfo and gsf read an edited package and see its signature stream whole.
void expect_tools_read_package(const fs::path& path, std::size_t signature_size) {
  auto streams = run_command({"msiinfo", "streams", path.string()});
  EXPECT_EQ(streams.exit_code, 0) << streams.output;
  EXPECT_NE(streams.output.find("DigitalSignature"), std::string::npos) << streams.output;
  EXPECT_EQ(streams.output.find("MsiDigitalSignatureEx"), std::string::npos) << streams.output;
  auto list = run_command({"gsf", "list", path.string()});
  EXPECT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find(std::to_string(signature_size) + " \x05"
                                                              "DigitalSignature\n"),
            std::string::npos)
      << list.output;
}

bool in_mini_stream(const Bytes& package) {
  ViewSource src(package);
  auto r = cfb::Reader::open(src);
  auto entry = r->find(
      "/\x05"
      "DigitalSignature");
  return r->entries()[*entry].size < r->mini_stream_cutoff();
}

TEST(EmbedInterop, PackageToolsReadSignaturesInMiniStreamAndInSectors) {
  REQUIRE_TOOL("msiinfo");
  REQUIRE_TOOL("gsf");
  REQUIRE_TOOL("osslsigncode");
  const auto& pki = test::TestPki::shared();
  test::SignerOptions large;
  large.certificates = {&pki.code_signing(), &pki.intermediate(), &pki.root(),
                        &pki.tsa(),          &pki.weak_rsa1024(), &pki.ec()};
  const Bytes package = fixture_bytes("streams.msi");
  TempDir dir;
  Bytes small_sig = test::sign_content(package, SignFormat::Msi);
  Bytes large_sig = test::sign_content(package, SignFormat::Msi, DigestAlgorithm::Sha256, large);
  ASSERT_LT(small_sig.size(), 4096u);
  ASSERT_GE(large_sig.size(), 4096u);

  Bytes file = embed(package, SignFormat::Msi, small_sig, false);
  EXPECT_TRUE(in_mini_stream(file));
  expect_tools_read_package(dir.put("small.msi", file), small_sig.size());
  EXPECT_EQ(ossl_verified(dir.path() / "small.msi"), 1);

  file = embed(file, SignFormat::Msi, large_sig, false);
  EXPECT_FALSE(in_mini_stream(file));
  expect_tools_read_package(dir.put("large.msi", file), large_sig.size());
  EXPECT_EQ(ossl_verified(dir.path() / "large.msi"), 1);

  // And back into the mini stream, with the sectors freed and reused.
  Bytes again = embed(file, SignFormat::Msi, small_sig, false);
  EXPECT_TRUE(in_mini_stream(again));
  EXPECT_EQ(again.size(), file.size());
  expect_tools_read_package(dir.put("again.msi", again), small_sig.size());
  EXPECT_EQ(ossl_verified(dir.path() / "again.msi"), 1);
}

TEST(EmbedInterop, PackageThatNeedsNewFatAndDifatSectorsStillVerifies) {
  REQUIRE_TOOL("osslsigncode");
  REQUIRE_TOOL("gsf");
  // The fixture's streams plus one large stream sized so that 109 FAT sectors are exactly full:
  // the signature then needs a 110th FAT sector, listed by a new DIFAT sector.
  const Bytes base = fixture_bytes("streams.msi");
  ViewSource src(base);
  auto reader = cfb::Reader::open(src);
  ASSERT_TRUE(reader) << reader.error().text();
  auto tree = test::package_tree(*reader);
  tree.push_back(test::stream("Filler", {}));  // its directory entry counts from the start
  test::CfbOptions options;
  options.root_clsid = reader->entries()[0].clsid;
  const Bytes without = test::build_cfb(tree, options);
  ViewSource without_src(without);
  const auto sectors = static_cast<std::uint32_t>(without.size() / 512 - 1);
  const auto fat = static_cast<std::uint32_t>(cfb::Reader::open(without_src)->fat_sectors().size());
  const std::uint32_t filler = 109 * 128 - 109 - (sectors - fat);
  Bytes big(std::size_t{filler} * 512);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 >> 7);
  tree.back().data = big;
  const Bytes package = test::build_cfb(tree, options);
  {
    ViewSource full_src(package);
    auto full = cfb::Reader::open(full_src);
    ASSERT_TRUE(full) << full.error().text();
    ASSERT_EQ(full->fat_sectors().size(), 109u);
    ASSERT_EQ(std::count(full->fat().begin(), full->fat().end(), cfb::kFreeSector), 0);
  }
  Bytes file = embed(package, SignFormat::Msi, test::sign_content(package, SignFormat::Msi), false);
  ViewSource signed_src(file);
  auto signed_reader = cfb::Reader::open(signed_src);
  ASSERT_TRUE(signed_reader) << signed_reader.error().text();
  EXPECT_EQ(signed_reader->fat_sectors().size(), 110u);
  EXPECT_EQ(signed_reader->difat_sectors().size(), 1u);
  TempDir dir;
  auto path = dir.put("big.msi", file);
  EXPECT_EQ(ossl_verified(path), 1);
  auto list = run_command({"gsf", "list", path.string()});
  EXPECT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find(std::to_string(big.size()) + " Filler"), std::string::npos);
}

}  // namespace
}  // namespace tarvok

namespace tarvok {
namespace {

TEST(EmbedInterop, SigtoolEmbedsAndVerifies) {
  const std::string tool = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-sigtool";
  const Bytes pe = test::fixture_file("files/pe32.exe", TARVOK_FIXTURES_DIR);
  test::TempDir dir;
  auto file = dir.put("a.exe", pe);
  auto sig = dir.put("a.der", test::sign_content(pe, SignFormat::Pe));
  auto sig1 = dir.put("b.der", test::sign_content(pe, SignFormat::Pe, DigestAlgorithm::Sha1));

  auto unsigned_check = test::run_command({tool, "verify", file.string()});
  EXPECT_EQ(unsigned_check.exit_code, 1);
  EXPECT_EQ(unsigned_check.output, "文件里找不到签名: " + file.string() + "\n");

  auto embedded = test::run_command({tool, "embed", file.string(), sig.string()});
  EXPECT_EQ(embedded.exit_code, 0) << embedded.output;
  EXPECT_EQ(embedded.output, "{\"signatures\":1,\"digest_algos\":[\"sha256\"],\"timestamps\":0}\n");
  auto appended = test::run_command({tool, "embed", file.string(), sig1.string(), "--append"});
  EXPECT_EQ(appended.exit_code, 0) << appended.output;
  // The embedding's check is verify's: the same report for the whole file.
  auto verified = test::run_command({tool, "verify", file.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_EQ(verified.output,
            "{\"signatures\":2,\"digest_algos\":[\"sha256\",\"sha1\"],\"timestamps\":0}\n");
  EXPECT_EQ(appended.output, verified.output);

  Bytes broken = test::read_file(file);
  broken[0x100] ^= 1;  // inside the signed headers
  auto tampered = dir.put("t.exe", broken);
  auto rejected = test::run_command({tool, "verify", tampered.string()});
  EXPECT_EQ(rejected.exit_code, 1) << rejected.output;
}

}  // namespace
}  // namespace tarvok

namespace tarvok {
namespace {

// A signature over the same digest as test::sign_content's, made in an earlier round: one flag
// of its content that no digest check reads differs, so its entry has the same length and its
// signature value is another.
Bytes earlier_round_signature(const Bytes& pe) {
  TempDir dir;
  const DigestAlgorithm ids[] = {DigestAlgorithm::Sha256};
  auto digests = test::file_digests(dir.put("f", pe), SignFormat::Pe, ids);
  EXPECT_TRUE(digests) << digests.error().text();
  if (!digests) return {};
  Bytes spc =
      test::spc_indirect_data(SignFormat::Pe, DigestAlgorithm::Sha256, digests->front().second);
  const Bytes flags = {0x03, 0x02, 0x07, 0x80};
  const auto at = std::search(spc.begin(), spc.end(), flags.begin(), flags.end());
  EXPECT_NE(at, spc.end());
  if (at != spc.end()) at[3] = 0x00;
  return test::make_authenticode_signature(spc);
}

// One write to the file being signed is acknowledged but lost (dropped, or landed with a byte
// flipped). The sign succeeds only when the file is then exactly what an undisturbed sign
// leaves; otherwise it fails, and says the file is as it was only when it is, byte for byte.
TEST(EmbedInterop, ALostWriteIsUndoneOrSaidNotToBe) {
#ifdef TARVOK_TEST_SHADOW_MEMORY
  // The sanitizer runtime must come first among the loaded libraries; the shim would sit in
  // front of it. The Release run covers the behaviour.
  GTEST_SKIP() << "the preload shim runs in the Release build only";
#endif
  const std::string tool = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-sigtool";
  const std::string shim = std::string(TARVOK_BINARY_DIR) + "/testsupport/libtarvok-lose-writes.so";
  Bytes big = fixture_bytes("plain.cab");
  for (std::size_t i = 0; i < 1024 * 1024; ++i) big.push_back(static_cast<std::uint8_t>(i * 7));
  const Bytes pe = fixture_bytes("pe32.exe");
  const Bytes msi = fixture_bytes("streams.msi");
  const Bytes earlier = earlier_round_signature(pe);
  ASSERT_EQ((earlier.size() + 7) / 8, (test::sign_content(pe, SignFormat::Pe).size() + 7) / 8);
  const std::vector<std::tuple<std::string, Bytes, SignFormat>> files = {
      {"plain.cab", fixture_bytes("plain.cab"), SignFormat::Cab},
      {"plain-signed.cab", fixture_bytes("plain-signed.cab"), SignFormat::Cab},
      {"1 MiB cab", big, SignFormat::Cab},
      {"pe32.exe", pe, SignFormat::Pe},
      {"pe32-signed.exe", fixture_bytes("pe32-signed.exe"), SignFormat::Pe},
      {"pe32.exe signed in an earlier round", embed(pe, SignFormat::Pe, earlier, false),
       SignFormat::Pe},
      {"streams.msi", msi, SignFormat::Msi},
      {"streams.msi signed",
       embed(msi, SignFormat::Msi, test::sign_content(msi, SignFormat::Msi), false),
       SignFormat::Msi},
      {"catalog.cat", fixture_bytes("catalog.cat"), SignFormat::Cat}};
  int refused = 0;
  for (const auto& [name, original, format] : files) {
    TempDir dir;
    const auto sig = dir.put("s.der", test::sign_content(original, format));
    const auto undisturbed = dir.put("u", original);
    const auto clean = run_command({tool, "embed", undisturbed.string(), sig.string()});
    ASSERT_EQ(clean.exit_code, 0) << name << ": " << clean.output;
    const Bytes signed_file = test::read_file(undisturbed);
    for (const char* how : {"drop", "flip"}) {
      for (int nth : {1, 2, 3, 4}) {
        SCOPED_TRACE(fmt::format("{}: write {} {}", name, nth, how));
        const auto path = dir.put("f", original);
        test::RunOptions options;
        options.extra_env = {"LD_PRELOAD=" + shim, "TARVOK_LOSE_PATH=" + path.string(),
                             "TARVOK_LOSE_WRITE=" + std::to_string(nth),
                             std::string("TARVOK_LOSE_HOW=") + how};
        options.seconds = 60;
        const auto run = run_command({tool, "embed", path.string(), sig.string()}, options);
        const Bytes after = test::read_file(path);
        if (run.exit_code == 0) {
          // There was no such write, or it wrote what the file held already.
          EXPECT_TRUE(after == signed_file) << run.output;
          continue;
        }
        ++refused;
        ASSERT_EQ(run.exit_code, 1) << run.output;
        const bool said_restored = run.output.find("文件已恢复原样") != std::string::npos;
        EXPECT_EQ(said_restored, after == original) << run.output;
        // Every lost write here can be undone from the bytes kept before it.
        EXPECT_TRUE(said_restored) << run.output;
      }
    }
  }
  EXPECT_GE(refused, 30);
}

}  // namespace
}  // namespace tarvok
