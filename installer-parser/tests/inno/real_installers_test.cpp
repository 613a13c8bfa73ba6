// The committed real installers read through both end checks, and their files and data entries
// agree with the listing that innoextract printed for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_fixture.hpp"
#include "inno/setup_info.hpp"
#include "inno_synth/synth.hpp"

namespace tarvok::inno {
namespace {

// Fixtures live under TARVOK_FIXTURES_DIR in the inno subdirectory, and the name includes any
// suffix such as .gz or .innoextract.txt.
std::string fixture(const std::string& name) {
  return std::string(TARVOK_FIXTURES_DIR) + "/inno/" + name;
}

// The installers are committed gzipped, so callers pass the .gz name and get the uncompressed
// installer bytes back; the main test asserts they are non-empty before reading them.
Bytes gunzip_fixture(const std::string& name) {
  return test::gunzip_file(fixture(name));
}

// Blank lines are dropped and the rest sorted, so the file compares equal to listing() whatever
// its line order or trailing newline. A file that cannot be opened gives an empty vector.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "{app}\bin\app.exe" as innoextract prints it: "app/bin/app.exe".
std::string oracle_path(std::string path) {
  // A leading constant loses its braces: for "{app}\bin\app.exe", close is 4, substr(1, 3) gives
  // "app" and substr(5) gives "\bin\app.exe".
  if (!path.empty() && path.front() == '{') {
    const auto close = path.find('}');
    path = path.substr(1, close - 1) + path.substr(close + 1);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Files with data as "<size> <path>", directories as "<path>/", sorted like the oracle lines.
std::vector<std::string> listing(const InnoSetupInfo& info) {
  std::vector<std::string> lines;
  // Each directory row becomes its converted name with a trailing slash, the form the oracle lines
  // use for directories.
  for (const auto& dir : info.tables.directories) lines.push_back(oracle_path(*dir.name) + "/");
  for (const auto& file : info.tables.files) {
    // Rows whose location indexes no data entry are left out, since only files with data are
    // listed. This check also runs before destination is dereferenced.
    if (file.location >= info.tables.data_entries.size()) continue;
    const auto& data = info.tables.data_entries[file.location];
    // Rows that share one data entry, such as a file and its renamed copy, each give a line with
    // the same size and their own path.
    lines.push_back(std::to_string(data.file_size) + " " + oracle_path(*file.destination));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// One committed installer and what reading it must give: file is the fixture name without .gz, and
// expected is the suffix of its listing file.
struct RealCase {
  const char* file;
  const char* expected;  // innoextract output, or the hand-written listing where it cannot read
  const char* version;
  InnoCompression compression;
  EncryptionUse encryption;
  const char* app_name;
  std::size_t languages;
};

// The expected version is what display() gives for the parsed header, which need not match the
// number in the file name: inno-is6.2.0_zip reads as "6.1.0 (u)".
const RealCase kCases[] = {
    {"inno-is5.6.1_bzip.exe", "innoextract.txt", "5.6.0 (u)", InnoCompression::BZip2,
     EncryptionUse::Unset, "Fixture App", 1},
    {"inno-is6.2.0_zip.exe", "innoextract.txt", "6.1.0 (u)", InnoCompression::Zlib,
     EncryptionUse::Unset, "Fixture App", 1},
    {"inno-is6.3.1_lzma2_solid.exe", "expected.txt", "6.3.0", InnoCompression::LZMA2,
     EncryptionUse::Unset, "Fixture App", 1},
    {"inno-is6.4.1_none.exe", "expected.txt", "6.4.0.1", InnoCompression::Stored,
     EncryptionUse::None, "Fixture App", 1},
    {"inno-rich5.5.9.exe", "innoextract.txt", "5.5.7 (u)", InnoCompression::LZMA2,
     EncryptionUse::Unset, "Rich Fixture", 3},
    {"inno-rich6.0.5.exe", "innoextract.txt", "6.0.0 (u)", InnoCompression::LZMA2,
     EncryptionUse::Unset, "Rich Fixture", 3},
    {"inno-rich6.4.1_enc.exe", "expected.txt", "6.4.0.1", InnoCompression::LZMA2,
     EncryptionUse::None, "Rich Fixture", 3},
};

// Each case is read from its gzipped fixture and checked field by field, and an ASSERT failure
// ends the whole test, not only that case.
TEST(InnoRealInstallers, ReadThroughBothStreamsAndMatchTheOracle) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const Bytes file = gunzip_fixture(std::string(c.file) + ".gz");
    ASSERT_FALSE(file.empty());
    const auto info = read_inno_installer(file);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->version.display(), c.version);
    EXPECT_EQ(info->header.compression, c.compression);
    EXPECT_EQ(info->encryption_use(), c.encryption);
    EXPECT_EQ(info->header.app_name, c.app_name);
    EXPECT_EQ(info->tables.languages.size(), c.languages);
    // The whole sorted listing must match, so a missing, extra or differently sized file fails
    // here.
    EXPECT_EQ(listing(*info), read_lines(fixture(std::string(c.file) + "." + c.expected)));
  }
}

// Rows of the 6.2.0 zlib installer are checked by index, so the order of its seven file rows is
// fixed by that fixture.
TEST(InnoRealInstallers, FilesWithoutDataAndTheUninstaller) {
  const Bytes file = gunzip_fixture("inno-is6.2.0_zip.exe.gz");
  const auto info = read_inno_installer(file);
  ASSERT_TRUE(info) << info.error().text();
  const auto& files = info->tables.files;
  ASSERT_EQ(files.size(), 7u);
  // The uninstaller comes first, written at install time, with no data of its own.
  EXPECT_EQ(files[0].file_type, 1);
  EXPECT_EQ(files[0].location, InnoFileEntry::kNoData);
  // Stored with length 0: absent, not an empty text.
  EXPECT_EQ(files[0].destination, std::nullopt);
  // The external file of the script: no data, a source outside the installer.
  EXPECT_EQ(files[6].location, InnoFileEntry::kNoData);
  EXPECT_TRUE(files[6].has_source);
  EXPECT_FALSE(files[0].has_source);
  EXPECT_TRUE(files[6].flags & InnoFileFlags::SKIP_IF_SOURCE_DOESNT_EXIST);
  // The two readme rows share one data entry; the copy has its own destination name.
  EXPECT_EQ(files[2].location, files[3].location);
  EXPECT_TRUE(files[3].flags & InnoFileFlags::CUSTOM_DEST_NAME);
  EXPECT_TRUE(files[5].flags & InnoFileFlags::DELETE_AFTER_INSTALL);
  // Every data entry of this installer must start at slice 0 and use zlib chunks and a SHA-1
  // checksum.
  for (const auto& data : info->tables.data_entries) {
    EXPECT_EQ(data.first_slice, 0u);
    EXPECT_EQ(data.chunk_compression, InnoCompression::Zlib);
    EXPECT_EQ(data.checksum.kind, InnoChecksum::Kind::Sha1);
  }
}

// Reads the encrypted 6.4.1 fixture and checks one known value in each of its richer tables.
TEST(InnoRealInstallers, RichTablesAndEncryptedChunks) {
  const Bytes file = gunzip_fixture("inno-rich6.4.1_enc.exe.gz");
  const auto info = read_inno_installer(file);
  ASSERT_TRUE(info) << info.error().text();
  const auto& t = info->tables;
  EXPECT_TRUE(info->header.has(SetupOption::ENCRYPTION_USED));
  EXPECT_TRUE(info->header.has(SetupOption::PASSWORD));
  for (const auto& data : t.data_entries) {
    // Each data entry must carry chunk_encryption 3 and a SHA-256 checksum.
    EXPECT_EQ(data.chunk_encryption, 3);
    EXPECT_EQ(data.checksum.kind, InnoChecksum::Kind::Sha256);
  }
  ASSERT_EQ(t.languages.size(), 3u);
  EXPECT_EQ(t.languages[1].name, "de");
  EXPECT_EQ(t.encoding, TextEncoding::utf16le);
  ASSERT_EQ(t.types.size(), 2u);
  EXPECT_TRUE(t.types[1].custom_type);
  ASSERT_EQ(t.components.size(), 2u);
  EXPECT_EQ(t.components[1].name, "extra");
  ASSERT_EQ(t.tasks.size(), 1u);
  EXPECT_TRUE(t.tasks[0].flags & InnoTaskEntry::UNCHECKED);
  ASSERT_EQ(t.ini_entries.size(), 1u);
  EXPECT_EQ(t.ini_entries[0].section, "Main");
  ASSERT_EQ(t.registry_entries.size(), 1u);
  EXPECT_EQ(t.registry_entries[0].key, "Software\\Rich");
  ASSERT_EQ(t.uninstall_run_entries.size(), 1u);
  EXPECT_EQ(t.uninstall_run_entries[0].run_once_id, "cleanup");
  ASSERT_EQ(t.install_deletes.size(), 1u);
  EXPECT_EQ(t.install_deletes[0].name, "{app}\\old.txt");
  // Scans all custom messages for "Hello" with language 1. The last matching row decides, and if
  // none matches, hello stays false.
  bool hello = false;
  for (const auto& m : t.custom_messages) {
    if (m.name == "Hello" && m.language == 1) hello = m.value == "Hallo";
  }
  EXPECT_TRUE(hello);
}

// The test generator writes the data entries of a real installer again, byte for byte: its layout
// of the secondary stream agrees with what the compilers wrote.
TEST(InnoRealInstallers, GeneratorRewritesTheDataEntriesByteForByte) {
  namespace synth = test::inno_synth;
  // Maps each data flag bit to the name used in the generator's SynthData flag set; a bit missing
  // from this table is not passed to the model.
  const std::pair<std::uint16_t, const char*> names[] = {
      {InnoDataFlags::VERSION_INFO_VALID, "VERSION_INFO_VALID"},
      {InnoDataFlags::VERSION_INFO_NOT_VALID, "VERSION_INFO_NOT_VALID"},
      {InnoDataFlags::TIMESTAMP_IN_UTC, "TIMESTAMP_IN_UTC"},
      {InnoDataFlags::IS_UNINSTALLER_EXE, "IS_UNINSTALLER_EXE"},
      {InnoDataFlags::CALL_INSTRUCTION_OPTIMIZED, "CALL_INSTRUCTION_OPTIMIZED"},
      {InnoDataFlags::TOUCH, "TOUCH"},
      {InnoDataFlags::CHUNK_ENCRYPTED, "CHUNK_ENCRYPTED"},
      {InnoDataFlags::CHUNK_COMPRESSED, "CHUNK_COMPRESSED"},
      {InnoDataFlags::SOLID_BREAK, "SOLID_BREAK"},
      {InnoDataFlags::SIGN, "SIGN"},
      {InnoDataFlags::SIGN_ONCE, "SIGN_ONCE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const Bytes file = gunzip_fixture(std::string(c.file) + ".gz");
    const auto info = read_inno_installer(file);
    ASSERT_TRUE(info) << info.error().text();
    const InnoVersion& v = info->version;

    // The real secondary stream, decompressed: it starts where the primary one ends.
    const std::uint64_t start =
        static_cast<std::uint64_t>(info->loader.header_offset) + 64 + (v.from(6, 5) ? 53 : 0);
    auto primary = open_header_stream(file, start, v);
    ASSERT_TRUE(primary);
    std::uint8_t buffer[4096];
    // The primary stream is read to its end and thrown away so that end_position() below is known.
    // The loop stops on an error or on a read of 0 bytes.
    for (auto n = primary->read(buffer); n && *n > 0; n = primary->read(buffer)) {
    }
    auto secondary = open_header_stream(file, primary->end_position(), v);
    ASSERT_TRUE(secondary);
    Bytes real;
    for (auto n = secondary->read(buffer); n && *n > 0; n = secondary->read(buffer))
      real.insert(real.end(), buffer, buffer + *n);

    // The model gets only the version and the data entries read back from the installer; nothing
    // else of the setup is filled in.
    synth::SynthSetup model;
    model.version.a = v.major;
    model.version.b = v.minor;
    model.version.c = v.patch;
    model.version.d = v.revision;
    model.version.unicode = v.unicode();
    for (const auto& e : info->tables.data_entries) {
      synth::SynthData d;
      d.first_slice = e.first_slice;
      d.last_slice = e.last_slice;
      d.chunk_offset = e.chunk_offset;
      d.offset_in_chunk = e.offset_in_chunk;
      d.file_size = e.file_size;
      d.chunk_size = e.chunk_size;
      d.checksum = e.checksum.expected;
      d.timestamp = e.timestamp;
      d.file_version = e.file_version;
      d.sign_mode = e.sign_mode;
      for (const auto& [bit, name] : names)
        if (e.flags & bit) d.flags.insert(name);
      model.data.push_back(d);
    }
    EXPECT_EQ(synth::secondary_stream(model), real);
  }
}

}  // namespace
}  // namespace tarvok::inno
