// Writes the seeds of the installer fuzz targets into the corpus folder given as the argument (see
// scripts/fuzz-seeds): small files from the test generators, one per form worth starting from.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archive_builder.hpp"
#include "inno_synth/synth.hpp"
#include "inno_versions.hpp"
#include "nsis_builder.hpp"

namespace {

using namespace tarvok;
namespace fs = std::filesystem;
namespace synth = test::inno_synth;

// Creates the target's subfolder first, so callers can name a path such as
// corpus/nsis/lzma-solid.exe without making folders themselves.
void write(const fs::path& path, ByteView bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the next seed is written.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Puts the selector bytes that a target reads from the front of its input ahead of the payload;
// prefix is taken by value and returned with rest appended.
Bytes with_prefix(Bytes prefix, ByteView rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

// Two files in two folders, a string with a variable and a language string, one uninstaller entry.
test::NsisScriptBuilder nsis_script(bool unicode, bool v1) {
  test::NsisScriptBuilder script;
  script.unicode = unicode;
  script.v1 = v1;
  // The text indices from add_text become entry parameters below: the folder is parameter 0 of
  // entry 11, and each file name is parameter 1 of entry 20.
  const auto folder = script.add_text("$INSTDIR\\bin");
  const auto first = script.add_text("app.exe");
  const auto second = script.add_text("readme.txt");
  script.entry(11, {folder, 1, 0, 0, 0, 0});  // create the folder and make it the output folder
  script.entry(20, {0, first, 0, 0, 0, 0});
  script.entry(20, {0, second, 0, 0, 0, 0});
  // The builder is returned unbuilt, so each caller picks build_common or build_v1 for the header
  // layout it needs.
  return script;
}

void nsis_seeds(const fs::path& corpus) {
  const std::pair<test::NsisPack, const char*> packs[] = {{test::NsisPack::None, "stored"},
                                                          {test::NsisPack::Deflate, "deflate"},
                                                          {test::NsisPack::Bzip2, "bzip2"},
                                                          {test::NsisPack::Lzma, "lzma"}};
  // Four packings, each solid or not, less the skipped stored-solid pair, give seven files such as
  // lzma-solid.exe; v1.exe below makes eight.
  for (const auto& [pack, name] : packs) {
    for (bool solid : {false, true}) {
      if (pack == test::NsisPack::None && solid) continue;
      test::NsisFileBuilder b;
      b.pack = pack;
      b.solid = solid;
      // The script is Unicode exactly when the installer is solid, so both text forms are covered
      // without doubling the seeds.
      b.header = nsis_script(solid, false).build_common();
      b.add_file(as_bytes("hello, installer"));
      b.add_file(Bytes(300, 'z'));
      write(corpus / "nsis" / (std::string(name) + (solid ? "-solid" : "") + ".exe"), b.build());
    }
  }
  test::NsisFileBuilder old;
  old.pack = test::NsisPack::Deflate;
  old.old_magic = true;
  old.header = nsis_script(false, true).build_v1();
  old.add_file(as_bytes("old"));
  write(corpus / "nsis" / "v1.exe", old.build());

  // fuzz_nsis_script reads this byte: bit 0 picks solid and bit 1 picks Deflate. So 0 gives
  // stored, not solid; 1 gives solid, where the target forces Deflate; 2 gives Deflate, not solid.
  write(corpus / "nsis_script" / "ansi",
        with_prefix({0}, nsis_script(false, false).build_common()));
  write(corpus / "nsis_script" / "unicode-solid",
        with_prefix({1}, nsis_script(true, false).build_common()));
  write(corpus / "nsis_script" / "v1", with_prefix({2}, nsis_script(false, true).build_v1()));

  // Two hundred bytes of the 15-byte phrase: 13 whole copies followed by its first five bytes.
  Bytes text;
  for (int i = 0; i < 200; ++i)
    text.push_back(static_cast<std::uint8_t>("installer data "[i % 15]));
  // In fuzz_nsis_decompress the low two bits pick the method: 0 Deflate, 1 LZMA, 2 bzip2 and 3
  // bzip2 through decode_nsis_bzip2 with its flag set. Each of these prefixes gives limit mode 0.
  write(corpus / "nsis_decompress" / "deflate", with_prefix({0}, test::raw_deflate(text)));
  write(corpus / "nsis_decompress" / "lzma", with_prefix({1}, test::nsis_lzma(text, 1u << 12)));
  write(corpus / "nsis_decompress" / "bzip2", with_prefix({2}, test::nsis_bzip2(text)));
  write(corpus / "nsis_decompress" / "bzip2-randomised-bit",
        with_prefix({3}, test::nsis_bzip2(text, true)));
  // 2 | 8 is 10: the low bits still pick bzip2, while (10 >> 2) % 3 gives limit mode 2.
  write(corpus / "nsis_decompress" / "bzip2-cut", with_prefix({2 | 8}, test::nsis_bzip2(text)));
}

// A record in every table, two files (one kept outside the installer) and one data entry.
synth::SynthSetup inno_setup(const fuzz::FuzzInnoVersion& v) {
  synth::SynthSetup s;
  s.version = synth::SynthVersion{v.a, v.b, v.c, v.d, v.unicode};
  s.languages.push_back({});
  s.messages.push_back({"Hello", to_bytes("Hi"), 0});
  // A count of 1 for each table puts exactly one record in every one of them, the same for every
  // version.
  s.permissions = s.types = s.components = s.tasks = s.directories = s.issig_keys = s.icons =
      s.ini = s.registry = s.deletes = s.uninstall_deletes = s.runs = s.uninstall_runs = 1;
  synth::SynthFile app;
  app.destination = "{app}\\app.exe";
  synth::SynthFile outside;
  outside.source = "C:\\outside.dll";
  outside.destination = "{app}\\outside.dll";
  outside.location = 0xFFFFFFFF;
  outside.external_size = 77;
  s.files = {app, outside};
  synth::SynthData data;
  data.file_size = 5000;
  data.chunk_size = 1234;
  s.data = {data};
  return s;
}

std::string version_name(const fuzz::FuzzInnoVersion& v) {
  return std::to_string(v.a) + "." + std::to_string(v.b) + "." + std::to_string(v.c) + "." +
         std::to_string(v.d) + (v.unicode ? "u" : "");
}

void inno_seeds(const fs::path& corpus) {
  for (std::size_t i = 0; i < fuzz::kInnoVersions.size(); ++i) {
    const auto& v = fuzz::kInnoVersions[i];
    const synth::SynthSetup setup = inno_setup(v);
    const Bytes primary = synth::primary_stream(setup);
    const Bytes secondary = synth::secondary_stream(setup);
    // Byte 0 is the table index; because i stays below the table's 20 entries, the target's
    // data[0] % size maps it back to this same version.
    Bytes seed{static_cast<std::uint8_t>(i)};
    // The primary stream's length, low byte first, which the target reads with memcpy into a
    // uint32 on a little-endian host: 300 bytes give 2C 01 00 00.
    for (int k = 0; k < 4; ++k)
      seed.push_back(static_cast<std::uint8_t>(primary.size() >> (8 * k)));
    seed.insert(seed.end(), primary.begin(), primary.end());
    // Whatever follows the primary stream is taken as the secondary, so no length is stored for
    // it.
    seed.insert(seed.end(), secondary.begin(), secondary.end());
    write(corpus / "inno_streams" / version_name(v), seed);
  }
  // Whole installers: both container ways, stored and compressed streams, a few versions.
  for (std::size_t i : {0u, 6u, 11u, 15u, 17u, 19u}) {
    const auto& v = fuzz::kInnoVersions[i];
    const synth::SynthSetup setup = inno_setup(v);
    write(
        corpus / "inno" / (version_name(v) + "-resource.exe"),
        synth::installer(setup, synth::Container::Resource, synth::StreamCompression::Compressed));
    write(corpus / "inno" / (version_name(v) + "-offset30.exe"),
          synth::installer(setup, synth::Container::Offset30, synth::StreamCompression::Stored));
  }
}

}  // namespace

// Paths are relative to the working folder; a file that cannot be opened yields empty bytes, not
// an error.
Bytes read_fixture(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Installers whose $PLUGINSDIR records carry the committed inner zip and 7z, one solid and one with
// a block per file; read from the repository's fixtures (the script runs at its root).
void nsis_listing_seeds(const fs::path& corpus) {
  const Bytes zip = read_fixture("tests/fixtures/inner/inner.zip");
  const Bytes seven = read_fixture("tests/fixtures/inner/inner.7z");
  for (bool solid : {false, true}) {
    test::NsisScriptBuilder script;
    // The solid run is Unicode with LZMA; the block-per-file run is ANSI with Deflate.
    script.unicode = solid;
    const auto zip_name = script.add_text("$PLUGINSDIR\\payload.zip");
    const auto seven_name = script.add_text("$PLUGINSDIR\\payload.7z");
    const auto plain_name = script.add_text("$INSTDIR\\app.exe");
    test::NsisFileBuilder b;
    b.pack = solid ? test::NsisPack::Lzma : test::NsisPack::Deflate;
    b.solid = solid;
    // Each value add_file returns goes into parameter 2 of that file's entry, the field fuzz_nsis
    // reads back at byte 12 of the entry.
    const auto zip_at = static_cast<std::int32_t>(b.add_file(zip));
    const auto seven_at = static_cast<std::int32_t>(b.add_file(seven));
    const auto plain_at = static_cast<std::int32_t>(b.add_file(as_bytes("MZ app")));
    script.entry(20, {0, zip_name, zip_at, 0, 0, 0});
    script.entry(20, {0, zip_name, zip_at, 0, 0, 0});  // a second record of the same block
    script.entry(20, {0, seven_name, seven_at, 0, 0, 0});
    script.entry(20, {0, plain_name, plain_at, 0, 0, 0});
    b.header = script.build_common();
    write(corpus / "nsis_listing" / (solid ? "carrier-solid.exe" : "carrier-blocks.exe"),
          b.build());
  }
}

// Installers of a few KiB to about 130 KiB that take a listing at its default budget to the edge
// of its account: captured archives that fill it, overlapping blocks that it refuses, and rows
// that fill the row text.
void lister_seeds(const fs::path& corpus) {
  const fs::path dir = corpus / "lister";
  {
    test::NsisFileBuilder b;
    b.pack = test::NsisPack::Deflate;
    b.solid = true;
    test::NsisScriptBuilder script;
    for (int i = 0; i < 3; ++i) {
      // Each zip holds a single entry of 40 << 20 bytes of 'a', and three of them are meant to
      // fill the listing's account at its default budget.
      const Bytes zip = test::make_zip({{"big" + std::to_string(i), std::string(40u << 20, 'a')}});
      const auto at = static_cast<std::int32_t>(b.add_file(zip));
      // These entries give only three parameters (zero, name and data position) rather than six.
      script.entry(20, {0, script.add_text("$PLUGINSDIR\\z" + std::to_string(i) + ".zip"), at});
    }
    b.header = script.build_common();
    write(dir / "captures-filling-the-account.exe", b.build());
  }
  {
    test::NsisFileBuilder b;
    b.pack = test::NsisPack::Deflate;
    b.solid = true;
    const std::uint32_t block = b.add_file(test::repeated_word(70u << 20, 40u << 20));
    test::NsisScriptBuilder script;
    for (std::uint32_t i = 0; i < 10; ++i) {
      const auto name = script.add_text("$PLUGINSDIR\\a" + std::to_string(i) + ".zip");
      // The ten records point 4 bytes apart into one block, at block, block + 4 and so on up to
      // block + 36, so each capture overlaps the next.
      script.entry(20, {0, name, static_cast<std::int32_t>(block + 4 * i)});
    }
    b.header = script.build_common();
    write(dir / "overlapping-captures.exe", b.build());
  }
  write(dir / "long-rows.exe",
        test::records_installer(13'000, 5'000, test::RecordShape::NameSuffixes));
}

int main(int argc, char** argv) {
  // Exactly one argument, the corpus folder, is accepted; any other count prints the usage and
  // exits with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvok-fuzz-seeds CORPUS-FOLDER\n");
    return 2;
  }
  // Each writer fills its own subfolders of the same corpus, so the order of these calls does not
  // change the result.
  nsis_seeds(argv[1]);
  nsis_listing_seeds(argv[1]);
  lister_seeds(argv[1]);
  inno_seeds(argv[1]);
  return 0;
}
