/*
 * Checks open_nsis and walk_nsis_script against two real installers read from fixed system paths,
 * skipping each test when its file is missing. The NSIS 2 ANSI, non-solid file must yield exactly
 * one record: a compressed 256-byte entry. The NSIS 3 UTF-16 solid file must be walked with no
 * undecodable record or tail, and must list exactly a given set of distinct extraction paths.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "nsis/container.hpp"
#include "nsis/walk.hpp"

// Real installers that Debian packages ship (installed by scripts/setup); cross-checked once with
// `7z l -slt`.
namespace tarvok::nsis {
namespace {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty stream, so this returns no bytes; the tests take
  // empty as "not installed" and skip.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> display_paths(const NsisScript& script) {
  std::set<std::string> out;
  for (const auto& record : script.records) {
    // Records without an extraction are left out. The set drops duplicates and order, so the
    // comparison checks only which distinct paths appear.
    if (record.extraction) out.insert(record.extraction->display_path());
  }
  return out;
}

TEST(DebianInstallers, Nsis2AnsiWithVariableCodes) {
  const Bytes file = read_file("/usr/share/clamav-testfiles/clam-nsis.exe");
  if (file.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  auto archive = open_nsis(file, 1u << 30);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(archive->flavour, NsisFlavour::Nsis2);
  EXPECT_EQ(archive->encoding, NsisEncoding::Ansi);
  EXPECT_EQ(archive->method, NsisMethod::Lzma);
  EXPECT_FALSE(archive->solid);
  const NsisScript script = walk_nsis_script(*archive);
  ASSERT_EQ(script.records.size(), 1u);
  ASSERT_TRUE(script.records[0].extraction);
  EXPECT_EQ(script.records[0].extraction->display_path(), "clam.exe");
  ASSERT_TRUE(script.records[0].extraction->data);
  EXPECT_TRUE(script.records[0].extraction->data->compressed);
  EXPECT_EQ(script.records[0].extraction->data->size, 256u);
}

TEST(DebianInstallers, Nsis3UnicodeSolidWithThousandsOfEntries) {
  const Bytes file = read_file("/usr/share/win32/win32-loader.exe");
  if (file.empty()) GTEST_SKIP() << "win32-loader is not installed";
  auto archive = open_nsis(file, 1u << 30);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(archive->flavour, NsisFlavour::Nsis3);
  EXPECT_EQ(archive->encoding, NsisEncoding::Utf16);
  EXPECT_EQ(archive->method, NsisMethod::Lzma);
  EXPECT_TRUE(archive->solid);
  const NsisScript script = walk_nsis_script(*archive);
  // This is checked after the walk, where the test expects the solid stream to have been decoded
  // to its end.
  EXPECT_EQ(archive->solid_state, SolidState::Complete);
  EXPECT_EQ(script.undecodable_tail, 0u);
  for (const auto& record : script.records) EXPECT_FALSE(record.undecodable());
  EXPECT_EQ(display_paths(script),
            (std::set<std::string>{"$5", "loadlin.pif", "loadlin.exe", "$PLUGINSDIR\\nsDialogs.dll",
                                   "$PLUGINSDIR\\miniz.dll", "$PLUGINSDIR\\maps.ini",
                                   "$PLUGINSDIR\\cpuid.dll", "$PLUGINSDIR\\System.dll",
                                   "$PLUGINSDIR\\LangDLL.dll"}));
}

}  // namespace
}  // namespace tarvok::nsis
