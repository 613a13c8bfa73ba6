/*
 * Tests preparing files for signing. build_signing_template is checked byte for byte and by length
 * per format and algorithm. lock_and_prepare_file is checked for its record: kind, format, size,
 * feature codes, per-algorithm digests, and base64 templates in request order. It is also checked
 * for failures, which must name their step, release the lock, and leave the file's bytes
 * unchanged. Refusals the embedding writer would make are expected at preparation with the
 * writer's own text. Every call gets a runtime whose sleep fails the test, so any wait on a held
 * file shows up.
 */
#include "authenticode/prepare.hpp"

#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "authenticode/embed_io.hpp"
#include "base/encoding.hpp"
#include "cfb_fixture.hpp"
#include "fixture_files.hpp"
#include "pe_fixture.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// No waits may happen: the file must be free.
rt::Runtime no_waits() {
  // Starts from the real runtime and replaces only sleep, so a retry loop that waits is reported
  // instead of slowing the test.
  rt::Runtime rt = rt::Runtime::real();
  rt.sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "the file was still held"; };
  return rt;
}

TEST(SigningTemplate, PeSha256IsByteExact) {
  Bytes digest(32);
  // The digest bytes are 0 to 31, so they appear in the template's hex between a fixed prefix and
  // a fixed suffix.
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
  const std::string prefix =
      "30819306092a864886f70d010702a08185308182020101310030790"
      "60a2b060104018237020104a06b3069"
      "3034060a2b06010401823702010f30260302078"
      "0a020a21e801c003c003c003c004f00620073006f006c0065"
      "00740065003e003e003e3031300d060960864801650304020105000420";
  const std::string expected = prefix + encoding::hex(digest) + "3100";
  EXPECT_EQ(encoding::hex(build_signing_template(SignFormat::Pe, DigestAlgorithm::Sha256, digest)),
            expected);
}

TEST(SigningTemplate, LengthsPerFormatAndAlgorithm) {
  // Each row holds the template lengths for one format, one column per algorithm. Column order
  // must follow the DigestAlgorithm values, because the lookup indexes by the enum cast to int.
  const std::vector<std::pair<SignFormat, std::array<std::size_t, 4>>> table = {
      {SignFormat::Pe, {132, 150, 167, 185}},
      {SignFormat::Cab, {123, 140, 159, 177}},
      {SignFormat::Msi, {129, 148, 165, 183}}};
  for (const auto& [format, lengths] : table) {
    for (DigestAlgorithm id : kAllDigestAlgorithms) {
      Bytes digest(digest_size(id), 0xAB);
      EXPECT_EQ(build_signing_template(format, id, digest).size(), lengths[static_cast<int>(id)])
          << static_cast<int>(format) << " " << algorithm_name(id);
    }
  }
}

TEST(Prepare, PeFilesCarryFingerprintsAndTemplatesInRequestOrder) {
  TempDir dir;
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha512, DigestAlgorithm::Sha256};
  // Sha512 is requested before Sha256, so the checks below show that digests and templates follow
  // request order, not enum order.
  auto prepared = lock_and_prepare_file(test::copy_fixture(dir, "lib64.dll"), ids, no_waits());
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->kind, FileKind::Dll);
  EXPECT_EQ(prepared->format, SignFormat::Pe);
  EXPECT_EQ(prepared->size, fs::file_size(test::fixture_path("lib64.dll")));
  EXPECT_EQ(prepared->scode_v2, "KERNEL32.GetTickCount");
  EXPECT_EQ(prepared->scode.size(), 32u);
  EXPECT_EQ(prepared->scode_v3.size(), 32u);
  ASSERT_EQ(prepared->digests.size(), 2u);
  ASSERT_EQ(prepared->templates.size(), 2u);
  EXPECT_EQ(prepared->digests[0].first, DigestAlgorithm::Sha512);
  EXPECT_EQ(prepared->templates[0].first, DigestAlgorithm::Sha512);
  EXPECT_EQ(prepared->templates[1].first, DigestAlgorithm::Sha256);
  // The template must equal the base64 of the template rebuilt from the reported digest, which
  // ties each template to its digest.
  EXPECT_EQ(prepared->templates[1].second,
            encoding::base64(build_signing_template(SignFormat::Pe, DigestAlgorithm::Sha256,
                                                    prepared->digests[1].second)));
  // The file stays held by the prepared record.
  rt::Runtime record_waits = rt::Runtime::real();
  int waits = 0;
  // Counts sleeps instead of failing on them. A second open of the still-locked file retries, and
  // the test expects exactly three waits before it gives up.
  record_waits.sleep = [&](std::chrono::milliseconds) { ++waits; };
  EXPECT_FALSE(open_locked_file(prepared->file.path(), record_waits));
  EXPECT_EQ(waits, 3);
}

TEST(Prepare, CatalogGoesWhole) {
  TempDir dir;
  const std::vector<DigestAlgorithm> ids = {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256};
  auto prepared = lock_and_prepare_file(test::copy_fixture(dir, "catalog.cat"), ids, no_waits());
  ASSERT_TRUE(prepared) << prepared.error().text();
  const Bytes whole = test::read_fixture("catalog.cat");
  EXPECT_EQ(prepared->kind, FileKind::Cat);
  EXPECT_EQ(prepared->format, SignFormat::Cat);
  EXPECT_EQ(prepared->scode, "cat");
  EXPECT_EQ(prepared->scode_v2, "cat");
  EXPECT_EQ(prepared->scode_v3, "");
  // A catalog is signed whole, so no digest is computed. Each requested algorithm gets the whole
  // file in base64 as its template.
  EXPECT_TRUE(prepared->digests.empty());
  ASSERT_EQ(prepared->templates.size(), 2u);
  EXPECT_EQ(prepared->templates[0].second, encoding::base64(whole));
  EXPECT_EQ(prepared->templates[1].second, encoding::base64(whole));
}

TEST(Prepare, OtherFormatsUseTheirKindAsFeatureCodes) {
  TempDir dir;
  for (const auto& [name, kind, format] : {std::tuple{"plain.cab", "cab", SignFormat::Cab},
                                           std::tuple{"streams.msi", "msi", SignFormat::Msi}}) {
    auto prepared = lock_and_prepare_file(test::copy_fixture(dir, name),
                                          std::vector{DigestAlgorithm::Sha1}, no_waits());
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(file_kind_text(prepared->kind), kind);
    EXPECT_EQ(prepared->format, format);
    EXPECT_EQ(prepared->scode, kind);
    EXPECT_EQ(prepared->scode_v2, kind);
    EXPECT_EQ(prepared->scode_v3, "");
    EXPECT_EQ(prepared->digests.size(), 1u);
  }
}

// A PE32 image whose resource data entry points past the end of the file.
Bytes pe_with_broken_icon() {
  // Directory 2 is given a range, and three directory levels are then written at 0x200. Targets
  // with the top bit set link to the next level, and the last one points to a data entry at
  // root+0x60. That entry's offset 0x1100 and size 0x10000 run past the end of the built image.
  auto shape = test::simple_pe();
  shape.directories[2] = {0x1000, 0x100};
  Bytes b = test::build_pe(shape);
  const std::uint32_t root = 0x200;
  auto dir = [&](std::uint32_t at, std::uint32_t name, std::uint32_t target) {
    test::put_u16(b, at + 14, 1);
    test::put_u32(b, at + 16, name);
    test::put_u32(b, at + 20, target);
  };
  dir(root, 14, 0x80000020);
  dir(root + 0x20, 1, 0x80000040);
  dir(root + 0x40, 0x409, 0x60);
  test::put_u32(b, root + 0x60, 0x1100);
  test::put_u32(b, root + 0x64, 0x10000);
  return b;
}

TEST(Prepare, UnreadableIconLeavesTheIconCodeEmpty) {
  TempDir dir;
  auto prepared = lock_and_prepare_file(test::put_file(dir, "icon.exe", pe_with_broken_icon()),
                                        std::vector{DigestAlgorithm::Sha256}, no_waits());
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->scode_v3, "");
  // An unreadable icon does not fail preparation. It leaves scode_v3 empty and scode set to
  // "null".
  EXPECT_EQ(prepared->scode, "null");
}

TEST(Prepare, FailuresNameTheirStepAndReleaseTheFile) {
  auto no_sections = test::simple_pe();
  no_sections.sections.clear();
  auto short_header = test::simple_pe();
  short_header.optional_header_size = 0x80;
  auto broken_imports = test::simple_pe();
  broken_imports.directories[1] = {0x1000, 0x28};
  Bytes imports = test::build_pe(broken_imports);
  test::put_u32(imports, 0x200 + 12, 0x9000);  // the DLL name lies nowhere
  // A download cut short: still listed by cabinet tools, but its header counts the lost bytes.
  Bytes cut_cab = test::read_fixture("plain.cab");
  const std::size_t whole_cab = cut_cab.size();
  // The last 10 bytes are dropped, but the header still declares whole_cab, and the expected text
  // quotes both numbers.
  cut_cab.resize(whole_cab - 10);
  struct Case {
    const char* name;
    Bytes content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text", to_bytes("just some text\n"), "不支持的文件类型: unknown"},
      {"no sections", test::build_pe(no_sections), "PE 格式校验未通过，已终止签名: PE 没有节表"},
      {"short optional header", test::build_pe(short_header),
       "解析 PE 头: PE OptionalHeader 过短，容不下证书表数据目录项 (0x80)"},
      {"broken imports", imports,
       "PE 格式错误：无法解析导入表（特征码 v1）: RVA 0x9000 不在任何节内"},
      {"cut cabinet", cut_cab,
       fmt::format("解析 CAB 头: CAB 文件不完整：头部声明 {} 字节，文件只有 {} 字节", whole_cab,
                   cut_cab.size())},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::put_file(dir, c.name, c.content);
    ::chmod(path.c_str(), 0444);
    auto prepared = lock_and_prepare_file(path, std::vector{DigestAlgorithm::Sha256}, no_waits());
    EXPECT_FALSE(prepared);
    if (prepared) continue;
    EXPECT_EQ(prepared.error().text(), c.error);
    // Opening with no_waits succeeds only if the failed preparation released its lock.
    EXPECT_TRUE(open_locked_file(path, no_waits()));  // closed again
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // read-only removed for good
  }
}

// Other verifiers read the file list where coffFiles says and the folders where the header's
// counts put them; a cabinet on which the two disagree would be signed over bytes they read
// otherwise. Refused at preparation, before any request, with the file left as it was.
TEST(Prepare, CabinetWhoseFileListIsNotAfterItsFoldersIsRefused) {
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(Bytes&)> change;
    std::uint32_t coff_files, table_end;  // as the text gives them
  };
  const Bytes plain = test::read_fixture("plain.cab");
  const Bytes signed_cab = test::read_fixture("plain-signed.cab");
  // Offset 16 holds coffFiles. The expected table ends are worked out from the unaltered value.
  const std::uint32_t plain_files = test::get_u32(plain, 16);
  const std::uint32_t signed_files = test::get_u32(signed_cab, 16);
  // The sum is cast back to 32 bits, so a negative delta such as -1 simply lowers the stored
  // value.
  const auto add_to_files = [](std::int64_t delta) {
    return [delta](Bytes& cab) {
      test::put_u32(cab, 16, static_cast<std::uint32_t>(test::get_u32(cab, 16) + delta));
    };
  };
  const std::vector<Case> cases = {
      {"coffFiles - 1", "plain.cab", add_to_files(-1), plain_files - 1, plain_files},
      {"coffFiles + 1", "plain.cab", add_to_files(1), plain_files + 1, plain_files},
      {"coffFiles + 8", "plain.cab", add_to_files(8), plain_files + 8, plain_files},
      {"coffFiles + 512", "plain-signed.cab", add_to_files(512), signed_files + 512, signed_files},
      {"coffFiles near 4 GiB", "plain.cab", [](Bytes& cab) { test::put_u32(cab, 16, 0xFFFFFFF0); },
       0xFFFFFFF0, plain_files},
      {"one folder more", "plain.cab",
       [](Bytes& cab) {
         // Offset 26 holds the folder count. One more 8-byte folder entry moves the expected table
         // end 8 bytes past coffFiles.
         test::put_u16(cab, 26, static_cast<std::uint16_t>(test::get_u16(cab, 26) + 1));
       },
       plain_files, plain_files + 8},
      {"one folder more, signed", "plain-signed.cab",
       [](Bytes& cab) {
         test::put_u16(cab, 26, static_cast<std::uint16_t>(test::get_u16(cab, 26) + 1));
       },
       signed_files, signed_files + 8},
      {"signed, reserve flag cleared", "plain-signed.cab",
       [](Bytes& cab) {
         // Clearing bit 4 of the flags at offset 30 makes the reader place the folder table 24
         // bytes earlier than coffFiles in the signed fixture.
         test::put_u16(cab, 30, static_cast<std::uint16_t>(test::get_u16(cab, 30) & ~4));
       },
       signed_files, signed_files - 24},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes cab = test::read_fixture(c.fixture);
    c.change(cab);
    const std::string path = test::put_file(dir, "c.cab", cab);
    auto prepared = lock_and_prepare_file(path, std::vector{DigestAlgorithm::Sha256}, no_waits());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(),
              fmt::format("CAB 结构异常：coffFiles ({}) 与 CFFOLDER 表的结尾 ({}) 不一致",
                          c.coff_files, c.table_end));
    // Refusal happens before any write, so the file must still match the altered bytes exactly.
    EXPECT_EQ(test::read_file(path), cab);
  }
}

// The first bytes of a file that may be too large to read whole.
Bytes leading_bytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  Bytes out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  // The buffer is cut to what was actually read, so a file shorter than n yields fewer bytes
  // instead of trailing zeros.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A file the signature can never be written into is refused before any request spends a
// signing, by the check the writer makes itself: both say the same, and the file stays as it was.
// Where its size alone decides, nothing of it is digested.
TEST(Prepare, WhatTheWriterWouldRefuseIsRefusedFirstWithTheWritersText) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  const Bytes plain = test::read_fixture("plain.cab");
  Bytes far_folder = plain;
  test::put_u32(far_folder, 36, 0xFFFFFFF0);  // the first folder's coffCabStart, in a 3 KB file
  // One folder and six data bytes: a cabinet, but too short for the header it would grow.
  Bytes tiny(plain.begin(), plain.begin() + 36);
  // The header is made consistent so that only its shortness is refused. Total size is 50 and
  // matches the resize below. The one folder entry starts at 36 and points at 44, where the file
  // list begins right after it.
  test::put_u32(tiny, 8, 50);
  test::put_u32(tiny, 16, 44);
  test::put_u16(tiny, 26, 1);
  test::put_u16(tiny, 30, 0);
  tiny.resize(50, 0);
  test::put_u32(tiny, 36, 44);
  const auto storage_named = [](std::string name) {
    return test::build_cfb({test::stream("A", Bytes(50, 1)),
                            test::storage(std::move(name), {test::stream("B", Bytes(40, 2))})});
  };
  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t sparse_size;  // the file is grown to this with a hole, when not 0
    SignFormat format;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder data offset near 4 GiB", far_folder, 0, SignFormat::Cab,
       "CAB 第 1 个文件夹的 coffCabStart (0xfffffff0) 加上签名区的 24 字节后超出 32 位，"
       "无法写入签名"},
      {"cabinet too short to grow", tiny, 0, SignFormat::Cab, "CAB 文件过短 (50 字节)"},
      {"unsigned cabinet of 4 GiB", plain, k4GiB, SignFormat::Cab,
       "CAB 文件 (4294967296 字节) 加上签名区和签名后超出 4 GiB，无法写入签名"},
      {"PE beyond 4 GiB", test::read_fixture("pe32.exe"), k4GiB + 8, SignFormat::Pe,
       "PE 证书表超出 4 GiB，无法写入"},
      {"signature name held by a storage",
       storage_named("\x05"
                     "DigitalSignature"),
       0, SignFormat::Msi, "MSI 根目录下的 \\005DigitalSignature 是存储而不是流，无法写入签名"},
      {"extended signature name held by a storage",
       storage_named("\x05"
                     "MsiDigitalSignatureEx"),
       0, SignFormat::Msi,
       "MSI 根目录下的 \\005MsiDigitalSignatureEx 是存储而不是流，无法写入签名"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::put_file(dir, "f", c.content);
    // Growing with resize_file leaves a hole, so a 4 GiB file costs almost no disk while its size
    // is still real.
    if (c.sparse_size != 0) fs::resize_file(path, c.sparse_size);
    // The leading bytes are captured before preparing and compared after both refusals, proving
    // neither step wrote to the file.
    const Bytes head = leading_bytes(path, 65536);
    // std::clock measures process CPU time, so the one-second bound catches digesting the file
    // even if the disk is fast.
    const std::clock_t cpu = std::clock();
    auto prepared = lock_and_prepare_file(path, std::vector{DigestAlgorithm::Sha256}, no_waits());
    const double seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    EXPECT_FALSE(prepared) << "prepared in " << seconds << " s of CPU";
    if (prepared) continue;
    EXPECT_EQ(prepared.error().text(), c.error);
    // Digesting 4 GiB takes seconds of CPU; the refusal reads the headers only.
    if (c.sparse_size != 0) {
      EXPECT_LT(seconds, 1.0);
    }

    auto file = open_locked_file(path, no_waits());
    ASSERT_TRUE(file) << file.error().text();
    // The writer is run directly on the same file with a 3000-byte signature. It must refuse with
    // the same text and leave the length unchanged.
    auto written = write_signature(*file, Bytes(3000, 7), c.format);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
    EXPECT_EQ(file->length(), c.sparse_size != 0 ? c.sparse_size : c.content.size());
    EXPECT_EQ(leading_bytes(path, 65536), head);
    fs::remove(path);
  }
}

// The service signs a catalog whole; one that is not a whole SignedData over a trust list can
// never be signed, and retrying will not help.
TEST(Prepare, DamagedCatalogsAreRefusedBeforeTheRequest) {
  const Bytes catalog = test::read_fixture("catalog.cat");
  ASSERT_EQ(catalog[1], 0x82);  // two length bytes, then the content
  const auto outer_length = [&](int delta) {
    Bytes c = catalog;
    // The outer length is read big-endian from bytes 2 and 3, shifted by delta, and written back
    // in the same two bytes.
    const int length = catalog[2] * 256 + catalog[3] + delta;
    c[2] = static_cast<std::uint8_t>(length >> 8);
    c[3] = static_cast<std::uint8_t>(length & 0xFF);
    return c;
  };
  // Drops the last n bytes, so the outer length then claims more content than exists.
  const auto cut = [&](std::size_t n) { return Bytes(catalog.begin(), catalog.end() - n); };
  Bytes trailing = catalog;
  trailing.push_back(0);
  Bytes not_a_list = catalog;
  not_a_list[52] ^= 1;  // the last arc of the content type: 311.10.0
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"cut by 1", cut(1)},
      {"cut by 10", cut(10)},
      {"outer length + 1", outer_length(1)},
      {"outer length - 1", outer_length(-1)},
      {"a byte after it", trailing},
      {"content not a trust list", not_a_list},
  };
  TempDir dir;
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = test::put_file(dir, "c.cat", content);
    auto prepared = lock_and_prepare_file(path, std::vector{DigestAlgorithm::Sha256}, no_waits());
    EXPECT_FALSE(prepared);
    if (prepared) continue;
    // rfind at position 0 is a prefix test. Only the shared leading text is fixed, and the detail
    // after it may vary per case.
    EXPECT_EQ(prepared.error().text().rfind("CAT 文件已损坏，不是完整的签名数据: ", 0), 0u)
        << prepared.error().text();
    EXPECT_EQ(test::read_file(path), content);
  }
  // The undamaged catalog must still prepare, so each refusal above comes from its damage alone.
  const std::string whole = test::put_file(dir, "whole.cat", catalog);
  auto prepared = lock_and_prepare_file(whole, std::vector{DigestAlgorithm::Sha256}, no_waits());
  EXPECT_TRUE(prepared) << prepared.error().text();
}

TEST(Prepare, SignedAndUnsignedPeGiveTheSameDigest) {
  TempDir dir;
  const std::vector<DigestAlgorithm> ids(kAllDigestAlgorithms.begin(), kAllDigestAlgorithms.end());
  auto a = lock_and_prepare_file(test::copy_fixture(dir, "pe32.exe"), ids, no_waits());
  auto b = lock_and_prepare_file(test::copy_fixture(dir, "pe32-signed.exe"), ids, no_waits());
  ASSERT_TRUE(a && b);
  // Equal digests and templates show that an existing signature is not part of what is digested.
  EXPECT_EQ(a->digests, b->digests);
  EXPECT_EQ(a->templates, b->templates);
}

}  // namespace
}  // namespace tarvok
