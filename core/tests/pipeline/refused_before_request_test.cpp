// Files that can never end signed are refused while they are prepared: no sign request reaches
// the service, the file stays as it was, and the refusal is worded for the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "formats/der.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"
#include "platform/unique_fd.hpp"
#include "run_command.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

void patch_byte(const std::string& path, std::uint64_t at, std::uint8_t value) {
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::pwrite(fd.get(), &value, 1, static_cast<off_t>(at)), 1);
}

void patch_u32(const std::string& path, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) patch_byte(path, at + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

// Without writing the bytes between: the file stays sparse, so a 4 GiB case costs no disk.
void resize(const std::string& path, std::uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// A catalog whose SignedData holds a content type and no content.
Bytes catalog_without_content() {
  using namespace der;
  const Bytes signed_data = encode_der_sequence(
      {encode_der_small_integer(1), encode_der_empty_set(),
       encode_der_sequence({encode_der_oid("1.3.6.1.4.1.311.10.1")}), encode_der_empty_set()});
  const Bytes type = encode_der_oid("1.2.840.113549.1.7.2");
  const Bytes content = encode_der_context(0, signed_data);
  // The long length form is how a catalog is told from other files.
  Bytes out = {0x30, 0x82, 0x00, static_cast<std::uint8_t>(type.size() + content.size())};
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

bool has_chinese(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

struct Damaged {
  std::string name;
  std::string fixture;
  std::function<void(const std::string&)> damage;
  bool append;
  std::string refusal;  // how the error starts
};

TEST(RefusedBeforeRequest, FilesTheWriterOrVerifierWouldRefuseSpendNoSigning) {
  test::SignRig rig;
  // A signature area that starts 64 bytes below 4 GiB.
  const auto area_below_4GiB = [](const std::string& p) {
    patch_u32(p, 44, static_cast<std::uint32_t>(k4GiB - 64));
    patch_u32(p, 48, 128);
    resize(p, k4GiB + 64);
  };
  const std::vector<Damaged> cases = {
      // The catalog's content is signed as it stands and checked again once written back.
      {"catalog content not a SEQUENCE", "catalog.cat",
       [](const std::string& p) { patch_byte(p, 58, 0x34); }, false, "CAT 文件已损坏"},
      {"catalog content an OCTET STRING", "catalog.cat",
       [](const std::string& p) { patch_byte(p, 58, 0x04); }, false, "CAT 文件已损坏"},
      {"catalog content type swallows the content's tag", "catalog.cat",
       [](const std::string& p) { patch_byte(p, 44, 10); }, false, "CAT 文件已损坏"},
      {"catalog content wrapper primitive", "catalog.cat",
       [](const std::string& p) { patch_byte(p, 54, 0x80); }, false, "CAT 文件已损坏"},
      {"catalog without content", "catalog.cat",
       [](const std::string& p) { test::write_file(p, catalog_without_content()); }, false,
       "CAT 文件已损坏"},
      // Signed files that would end where a 32-bit offset or length no longer reaches.
      {"signed cabinet ending past 4 GiB", "plain-signed.cab", area_below_4GiB, false,
       "CAB 文件超出 4 GiB，无法写入签名"},
      {"signed cabinet ending past 4 GiB, appended to", "plain-signed.cab", area_below_4GiB, true,
       "CAB 文件超出 4 GiB，无法写入签名"},
      {"cabinet that grows past 4 GiB", "plain.cab",
       [](const std::string& p) { resize(p, k4GiB - 24 - 256); }, false, "CAB 文件 ("},
      {"image whose certificate table ends past 4 GiB", "pe32.exe",
       [](const std::string& p) { resize(p, k4GiB - 256); }, false,
       "PE 证书表超出 4 GiB，无法写入"},
      {"signed image whose certificate table ends past 4 GiB", "pe32-signed.exe",
       [](const std::string& p) {
         // The old table moves to just below 4 GiB: a new one starts there too.
         const Bytes whole = test::read_file(p);
         const std::uint32_t at = test::get_u32(whole, 0x3C) + 152;
         const std::uint32_t table = test::get_u32(whole, at);
         const std::uint32_t size = test::get_u32(whole, at + 4);
         const std::uint64_t moved = k4GiB - 256;
         resize(p, moved);
         const platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_EQ(::write(fd.get(), whole.data() + table, size), static_cast<ssize_t>(size));
         patch_u32(p, at, static_cast<std::uint32_t>(moved));
       },
       false, "PE 证书表超出 4 GiB，无法写入"},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        rig.copy_fixture(c.fixture, fmt::format("{}-{}", &c - cases.data(), c.fixture));
    c.damage(path);
    const auto before = test::file_state(path);
    ASSERT_TRUE(before);
    const bool small = before->size < (1 << 20);
    const Bytes bytes = small ? test::read_file(path) : Bytes{};
    const std::size_t requests = rig.service.requests_for("sign-v4").size();

    const SignResult r = sign_file_task(path, rig.context(TimestampMode::automatic(), c.append));

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(rig.service.requests_for("sign-v4").size(), requests) << r.error.value_or("");
    EXPECT_EQ(rig.stages(path), (std::vector<std::string>{"digest", "failed"}));
    const std::string error = r.error.value_or("");
    EXPECT_EQ(error.substr(0, c.refusal.size()), c.refusal) << error;
    EXPECT_TRUE(has_chinese(error)) << error;
    const auto after = test::file_state(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, before->size);
    EXPECT_EQ(after->modify_time_ns, before->modify_time_ns);
    if (small) {
      EXPECT_EQ(test::read_file(path), bytes);
    }
  }
}

// osslsigncode signs the catalog with the test PKI and then verifies what it made.
bool osslsigncode_signs(const std::string& catalog, const std::string& out) {
  const std::string pki = std::string(TARVOK_FIXTURES_DIR) + "/pki/";
  const auto signed_ =
      test::run_command({"osslsigncode", "sign", "-certs", pki + "codesign-chain.pem", "-key",
                         pki + "codesign.key", "-in", catalog, "-out", out});
  return signed_.exit_code == 0 && test::osslsigncode_verify(out).ok;
}

// Damage drawn at random, judged by a tool that shares none of our reading: a file the pipeline
// asks a signature for ends signed, and osslsigncode verifies it; any other is refused before the
// request and stays as it was, and is one our verify refuses too once signed by osslsigncode.
TEST(RefusedBeforeRequest, RandomlyDamagedFilesEndSignedOrCostNoSigning) {
  const bool tool = test::find_program("osslsigncode").has_value();
  test::SignRig rig;
  std::mt19937 random(74);
  struct Source {
    const char* fixture;
    std::size_t reach;  // the bytes damage lands in, from the start
    int count;
  };
  const Source sources[] = {
      {"catalog.cat", 72, 100}, {"plain.cab", 80, 25}, {"plain-signed.cab", 80, 25}};
  int sent = 0, refused = 0, number = 0;
  for (const Source& source : sources) {
    for (int i = 0; i < source.count; ++i) {
      const std::string path =
          rig.copy_fixture(source.fixture, fmt::format("r{}-{}", ++number, source.fixture));
      Bytes bytes = test::read_file(path);
      const std::size_t at = random() % std::min(source.reach, bytes.size());
      bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
      test::write_file(path, bytes);
      SCOPED_TRACE(fmt::format("{} with byte {} = {:#04x}", source.fixture, at, bytes[at]));
      const std::size_t requests = rig.service.requests_for("sign-v4").size();

      const SignResult r = sign_file_task(path, rig.context(TimestampMode::disabled()));

      const std::string error = r.error.value_or("");
      if (rig.service.requests_for("sign-v4").size() > requests) {
        ++sent;
        EXPECT_TRUE(r.ok) << error;
        if (r.ok && tool) {
          const test::ToolVerdict verdict = test::osslsigncode_verify(path);
          EXPECT_TRUE(verdict.ok) << verdict.output;
        }
        continue;
      }
      ++refused;
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(has_chinese(error)) << error;
      EXPECT_EQ(test::read_file(path), bytes) << error;
      // What osslsigncode signs of it anyway, our verify refuses: preparation read no further.
      const std::string made = path + ".signed";
      if (tool && std::string_view(source.fixture) == "catalog.cat" &&
          osslsigncode_signs(path, made)) {
        auto file = open_locked_file(made);
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_FALSE(test::verify_file_signature(*file, SignFormat::Cat)) << error;
      }
    }
  }
  // Both sides of the table were reached.
  EXPECT_GT(sent, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tarvok
