#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "base/crypto.hpp"
#include "nsis/container.hpp"
#include "nsis/errors.hpp"
#include "nsis/file_data.hpp"
#include "nsis/walk.hpp"

namespace tarvok::nsis {
namespace {

constexpr std::uint64_t kRealInstallerBudget = 1ULL << 30;

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/nsis/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One file of a `7z l -slt` listing, recorded when the fixtures were made.
struct Listed {
  std::string path;
  std::string size;
  std::string packed;
  std::string method;
  std::uint32_t offset = 0;
};

std::vector<Listed> read_7z_listing(const std::string& name) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/nsis/" + name + ".7z.txt");
  std::vector<Listed> files;
  std::string line;
  bool in_files = false;
  while (std::getline(in, line)) {
    if (line == "----------") {
      in_files = true;
      continue;
    }
    if (!in_files) continue;
    const auto eq = line.find(" = ");
    const std::string key = line.substr(0, eq == std::string::npos ? line.size() : eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (key == "Path") files.push_back({value, "", "", "", 0});
    if (files.empty()) continue;
    if (key == "Size") files.back().size = value;
    if (key == "Packed Size") files.back().packed = value;
    if (key == "Method") files.back().method = value;
    if (key == "Offset") files.back().offset = static_cast<std::uint32_t>(std::stoul(value));
  }
  return files;
}

// File name to SHA-256 (hex) of what the installers carry.
std::map<std::string, std::string> source_digests(const std::string& list) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/nsis/" + list);
  std::map<std::string, std::string> out;
  std::string digest;
  std::string path;
  while (in >> digest >> path) out[path.substr(path.rfind('/') + 1)] = digest;
  return out;
}

std::string sha256_hex(ByteView data) {
  std::string hex;
  for (std::uint8_t b : crypto::sha256_digest(data)) hex += fmt::format("{:02x}", b);
  return hex;
}

// The source a record was made from: "copy of readme.txt" is readme.txt again.
std::string source_name(const std::string& display_path) {
  std::string name = display_path.substr(display_path.find_last_of("\\/") + 1);
  if (name.starts_with("copy of ")) name.erase(0, 8);
  return name;
}

struct Fixture {
  std::string name;
  NsisMethod method;
  bool solid;
  NsisFlavour flavour;
  NsisEncoding encoding;
  std::string digests = "sources.sha256";
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::vector<Fixture> list;
    const std::pair<std::string, NsisMethod> methods[] = {
        {"zlib", NsisMethod::Deflate}, {"bzip2", NsisMethod::Bzip2}, {"lzma", NsisMethod::Lzma}};
    for (const auto& [comp, method] : methods) {
      for (bool solid : {false, true}) {
        for (bool unicode : {false, true}) {
          list.push_back(
              {comp + (solid ? "-solid" : "") + (unicode ? "-unicode" : "-ansi") + ".exe", method,
               solid, NsisFlavour::Nsis3, unicode ? NsisEncoding::Utf16 : NsisEncoding::Ansi});
        }
      }
    }
    list.push_back(
        {"stored-unicode.exe", NsisMethod::None, false, NsisFlavour::Nsis3, NsisEncoding::Utf16});
    list.push_back({"nodate-lzma-unicode.exe", NsisMethod::Lzma, false, NsisFlavour::Nsis3,
                    NsisEncoding::Utf16});
    // Dictionaries of 16 MiB and its multiples begin the solid stream with 5D 00 00 00, a word
    // that also reads as a short stored header.
    for (const std::string dict : {"8", "16", "64", "200-big"}) {
      list.push_back({"lzma-solid-dict" + dict + "-ansi.exe", NsisMethod::Lzma, true,
                      NsisFlavour::Nsis3, NsisEncoding::Ansi, "dict-sources.sha256"});
    }
    list.push_back({"lzma-dict200-ansi.exe", NsisMethod::Lzma, false, NsisFlavour::Nsis3,
                    NsisEncoding::Ansi, "dict-sources.sha256"});
    return list;
  }();
  return all;
}

std::string slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

TEST(RealInstallers, OpenWithTheirMethodSolidityAndFlavour) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Bytes file = read_fixture(f.name);
    ASSERT_FALSE(file.empty());
    auto archive = open_nsis(file, kRealInstallerBudget);
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_EQ(archive->method, f.method);
    EXPECT_EQ(archive->solid, f.solid);
    EXPECT_EQ(archive->flavour, f.flavour);
    EXPECT_EQ(archive->encoding, f.encoding);
    (void)walk_nsis_script(*archive);
    EXPECT_EQ(archive->solid_state, f.solid ? SolidState::Complete : SolidState::None);
    EXPECT_FALSE(archive->log_build);
  }
}

// The installer's own check covers the file from its second 512 bytes to the trailer at the end of
// the installer data: one flipped bit anywhere there, the trailer included, is refused as damage.
// What signing changes (the PE checksum and certificate entry, a table appended after the data)
// is outside it.
TEST(RealInstallers, AFlippedBitTheInstallerChecksIsRefusedAsDamage) {
  std::mt19937 random(68);
  for (const std::string name : {"zlib-ansi.exe", "bzip2-solid-ansi.exe", "lzma-unicode.exe"}) {
    SCOPED_TRACE(name);
    const Bytes sound = read_fixture(name);
    for (int n = 0; n < 40; ++n) {
      // Every tenth flip in the trailer, the rest anywhere.
      const std::size_t at =
          n % 10 == 0 ? sound.size() - 1 - n / 10 : 512 + random() % (sound.size() - 512);
      Bytes damaged = sound;
      damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      auto archive = open_nsis(damaged, kRealInstallerBudget);
      ASSERT_FALSE(archive) << "byte " << at;
      EXPECT_TRUE(archive.error().text().starts_with("installer data checksum mismatch: stored 0x"))
          << archive.error().text();
      EXPECT_TRUE(archive.error().fact<DataDamage>());
    }
    Bytes signed_like = sound;
    const std::uint32_t pe = *ByteReader(signed_like).u32le(0x3C);
    for (std::size_t i = 0; i < 4; ++i) signed_like[pe + 88 + i] ^= 0x5A;   // checksum
    for (std::size_t i = 0; i < 8; ++i) signed_like[pe + 152 + i] ^= 0xA5;  // certificate entry
    signed_like.resize(signed_like.size() + 4096, 0x30);
    auto archive = open_nsis(signed_like, kRealInstallerBudget);
    EXPECT_TRUE(archive) << archive.error().text();
  }
}

// Where the FirstHeader lies, found by its signature and magic alone.
std::size_t first_header_at(const Bytes& file) {
  const ByteView signature =
      as_bytes(std::string_view{"\xEF\xBE\xAD\xDE"
                                "NullsoftInst",
                                16});
  const auto found = std::search(file.begin(), file.end(), signature.begin(), signature.end());
  EXPECT_NE(found, file.end());
  return static_cast<std::size_t>(found - file.begin()) - 4;
}

std::int32_t field_at(const Bytes& file, std::size_t at) {
  return static_cast<std::int32_t>(*ByteReader(file).u32le(at));
}

// The FirstHeader lies in what the installer's checksum covers: a length field changed by damage
// is refused as such, whichever layout the header then seems to have, solid or not.
TEST(RealInstallers, AFirstHeaderLengthChangedByDamageIsRefused) {
  struct Change {
    std::size_t field;  // 20: header length, 24: archive length
    std::int32_t delta;
  };
  const Change changes[] = {{20, 1}, {20, 7}, {20, -1}, {24, -1}, {24, -4}};
  for (const auto& f : fixtures()) {
    const Bytes sound = read_fixture(f.name);
    const std::size_t at = first_header_at(sound);
    for (const Change& c : changes) {
      SCOPED_TRACE(fmt::format("{}: field {} {:+}", f.name, c.field, c.delta));
      Bytes damaged = sound;
      const std::int32_t value = field_at(damaged, at + c.field) + c.delta;
      for (std::size_t i = 0; i < 4; ++i) {
        damaged[at + c.field + i] = static_cast<std::uint8_t>(std::uint32_t(value) >> (8 * i));
      }
      auto archive = open_nsis(damaged, kRealInstallerBudget);
      ASSERT_FALSE(archive) << flavour_name(archive->flavour) << ", "
                            << walk_nsis_script(*archive).records.size() << " records";
      EXPECT_TRUE(archive.error().text().starts_with("installer data checksum mismatch"))
          << archive.error().text();
      EXPECT_TRUE(archive.error().fact<DataDamage>());
    }
  }
}

// A cut installer is not a damaged one: it opens with what is present and keeps the cut. A block
// whose length word and bytes lie before the cut is read; every later one is undecodable, and in
// a solid installer every one once the cut reaches the compressed stream. A bzip2 block decodes
// only whole, and the fixtures' solid bzip2 stream is one: cut, it yields no header, and the
// failure names the cut.
TEST(RealInstallers, ACutInstallerOpensWithWhatIsPresent) {
  for (const auto& f : fixtures()) {
    const Bytes whole = read_fixture(f.name);
    const std::size_t at = first_header_at(whole);
    ASSERT_EQ(at + std::size_t(field_at(whole, at + 24)), whole.size());
    const std::size_t data_start =
        at + 28 + 4 + (std::uint32_t(field_at(whole, at + 28)) & 0x7FFFFFFFu);
    auto listed = read_7z_listing(f.name);
    std::erase_if(listed, [](const Listed& l) { return l.path == "uninstall.exe"; });
    for (const std::size_t cut : {1u, 4u, 300u, 5000u}) {
      SCOPED_TRACE(fmt::format("{} cut by {}", f.name, cut));
      Bytes file = whole;
      file.resize(whole.size() - cut);
      const bool stream_whole = cut <= 4;  // only the checksum is gone
      auto archive = open_nsis(file, kRealInstallerBudget);
      if (f.solid && f.method == NsisMethod::Bzip2 && !stream_whole) {
        ASSERT_FALSE(archive);
        const auto damage = archive.error().fact<DataDamage>();
        ASSERT_TRUE(damage) << archive.error().text();
        EXPECT_EQ(damage->what,
                  fmt::format("安装数据应到第 {} 字节结束，文件只有 {} 字节，已被截短",
                              whole.size(), file.size()));
        continue;
      }
      ASSERT_TRUE(archive) << archive.error().text();
      EXPECT_EQ(archive->data_cut, (DataCut{whole.size(), file.size()}));
      std::set<std::pair<std::string, std::uint32_t>> present;
      for (const Listed& l : listed) {
        const bool there = f.solid
                               ? stream_whole
                               : data_start + l.offset + 4 + std::stoull(l.packed) <= file.size();
        if (there) present.emplace(l.path, l.offset);
      }
      const NsisScript script = walk_nsis_script(*archive);
      std::set<std::pair<std::string, std::uint32_t>> read;
      std::size_t undecodable = script.undecodable_tail;
      for (const auto& record : script.records) {
        if (record.undecodable()) {
          ++undecodable;
          continue;
        }
        const NsisExtraction& x = *record.extraction;
        read.emplace(slashes(x.display_path()), *ByteReader(x.entry).u32le(12));
        ASSERT_TRUE(read_file_data(*archive, *ByteReader(x.entry).u32le(12)));
      }
      EXPECT_EQ(read, present);
      EXPECT_EQ(undecodable, listed.size() - present.size());
    }
  }
}

TEST(RealInstallers, WalkFindsWhat7zListedAndReadsTheSourceBytes) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto digests = source_digests(f.digests);
    ASSERT_GE(digests.size(), 7u);
    const Bytes file = read_fixture(f.name);
    auto archive = open_nsis(file, kRealInstallerBudget);
    ASSERT_TRUE(archive) << archive.error().text();
    const NsisScript script = walk_nsis_script(*archive);
    EXPECT_EQ(script.undecodable_tail, 0u);
    std::vector<Listed> ours;
    for (const auto& record : script.records) {
      ASSERT_FALSE(record.undecodable());
      const NsisExtraction& x = *record.extraction;
      ASSERT_TRUE(x.data);
      const auto offset = *ByteReader(x.entry).u32le(12);
      ours.push_back({slashes(x.display_path()), std::to_string(x.data->size),
                      x.data->compressed ? "c" : "", "", offset});
    }
    // 7z also lists the uninstaller that the script writes; the walk leaves it out.
    auto listed = read_7z_listing(f.name);
    std::erase_if(listed, [](const Listed& l) { return l.path == "uninstall.exe"; });
    ASSERT_EQ(ours.size(), listed.size());
    for (const auto& l : listed) {
      SCOPED_TRACE(l.path);
      auto match = std::find_if(ours.begin(), ours.end(), [&](const Listed& o) {
        return o.path == l.path && o.offset == l.offset;
      });
      ASSERT_NE(match, ours.end());
      // Compressed blocks of a non-solid installer show their stored length.
      const bool compressed = !match->packed.empty();
      EXPECT_EQ(match->size, compressed ? l.packed : l.size);
      EXPECT_EQ(compressed, !f.solid && l.method != "Copy");
      auto data = read_file_data(*archive, match->offset);
      ASSERT_TRUE(data) << data.error().text();
      if (!l.size.empty()) {
        EXPECT_EQ(std::to_string(data->size()), l.size);
      }
      EXPECT_EQ(sha256_hex(*data), digests.at(source_name(l.path)));
    }
  }
}

TEST(RealInstallers, TargetPathsAndOutputFolders) {
  const Bytes file = read_fixture("lzma-solid-ansi.exe");
  auto archive = open_nsis(file, kRealInstallerBudget);
  ASSERT_TRUE(archive) << archive.error().text();
  std::vector<std::string> targets;
  for (const auto& record : walk_nsis_script(*archive).records) {
    targets.push_back(record.extraction->display_path() + " -> " +
                      record.extraction->target_path());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "app.exe -> app.exe",
                         "readme.txt -> readme.txt",
                         "tiny.dat -> tiny.dat",
                         "empty.bin -> empty.bin",
                         "sub\\lib.dll -> sub/lib.dll",
                         "copy of readme.txt -> copy of readme.txt",
                         "$PLUGINSDIR\\payload.7z -> _plugins/payload.7z",
                         "$PLUGINSDIR\\payload.zip -> _plugins/payload.zip",
                         "$TEMP\\tiny.dat -> _temp/tiny.dat",
                         "$0\\app.exe -> _0/app.exe",
                         "$SYSDIR\\lib.dll -> _SYSDIR/lib.dll",
                     }));
}

TEST(RealInstallers, SixtyFourBitBuildIsRefused) {
  const Bytes file = read_fixture("amd64-unicode.exe");
  auto archive = open_nsis(file, kRealInstallerBudget);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(), "not a PE32 file (optional header magic: 0x020B)");
}

}  // namespace
}  // namespace tarvok::nsis
