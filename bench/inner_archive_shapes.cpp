// Installers whose inner archives declare what an attacker would: the inputs for measuring the
// listing's ceiling with /usr/bin/time.
//   inner_archive_shapes OUT_DIR   writes headers.exe, blocks.exe, names-zip.exe, names-7z.exe,
//                                  records-2m.exe, records-long-name.exe, records-new-folders.exe,
//                                  records-name-suffixes.exe, inno-tables.exe, overlap-solid.exe,
//                                  four-zips.exe
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "base/le.hpp"
#include "inno_synth/synth.hpp"
#include "nsis_builder.hpp"

namespace {

namespace test = tarvok::test;

void write(const std::string& path, const tarvok::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

// A solid deflate installer whose script extracts each (name, block) pair in order.
tarvok::Bytes solid_installer(test::NsisFileBuilder b,
                              const std::vector<std::pair<std::string, std::uint32_t>>& files) {
  test::NsisScriptBuilder script;
  for (const auto& [name, block] : files) {
    script.entry(20, {0, script.add_text(name), static_cast<std::int32_t>(block), 0, 0, 0});
  }
  b.header = script.build_common();
  return b.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: inner_archive_shapes OUT_DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  // Thirty archives whose five nested encoded headers decode to 31 MiB each: two levels fit the
  // memory of one reading, so the decode budget is what bounds them.
  const tarvok::Bytes nested = test::nested_headers_7z(5, 31ULL << 20);
  write(dir + "/headers.exe", test::installer_with_archives(std::vector(30, nested), 1));
  write(dir + "/blocks.exe", test::installer_with_archives({test::blocks_7z(12'500'000)}, 1));
  // Names of 40,000 characters, every other one; sixty records of the same archive.
  const std::vector<std::string> names = {std::string(40'000, 'n'), "short.txt"};
  write(dir + "/names-zip.exe",
        test::installer_with_archives({test::shared_header_zip(1'500, names)}, 60));
  write(dir + "/names-7z.exe",
        test::installer_with_archives({test::long_names_7z(700, 40'000)}, 60));
  write(dir + "/records-2m.exe", test::records_installer(2'000'000, 8));
  write(dir + "/records-long-name.exe", test::records_installer(100'000, 5'000));
  write(dir + "/records-new-folders.exe",
        test::records_installer(1'000'000, 1'000, test::RecordShape::NewFolders));
  write(dir + "/records-name-suffixes.exe",
        test::records_installer(1'000'000, 100'000, test::RecordShape::NameSuffixes));
  // 700,000 small records in five Inno tables, in a stored header stream of 63 MB.
  namespace synth = test::inno_synth;
  synth::SynthSetup inno;
  inno.version.a = 6;
  inno.version.unicode = true;
  inno.languages.push_back({});
  inno.registry = inno.ini = inno.icons = inno.deletes = inno.runs = 140'000;
  write(dir + "/inno-tables.exe",
        synth::installer(inno, synth::Container::Resource, synth::StreamCompression::Stored));
  {
    // 25 records 4 bytes apart in one 70 MiB block of repeated 40 MiB length words: 25 blocks
    // that overlap, each a "zip" of 40 MiB.
    test::NsisFileBuilder b;
    b.pack = test::NsisPack::Deflate;
    b.solid = true;
    tarvok::Bytes words;
    while (words.size() < (70u << 20)) tarvok::le::put_u32(words, 40u << 20);
    const std::uint32_t block = b.add_file(words);
    std::vector<std::pair<std::string, std::uint32_t>> files;
    for (std::uint32_t i = 0; i < 25; ++i) {
      files.push_back({"$PLUGINSDIR\\a" + std::to_string(i) + ".zip", block + 4 * i});
    }
    write(dir + "/overlap-solid.exe", solid_installer(b, files));
  }
  {
    // An ordinary installer carrying four 60 MB zips of one member each.
    test::NsisFileBuilder b;
    b.pack = test::NsisPack::Deflate;
    b.solid = true;
    std::vector<std::pair<std::string, std::uint32_t>> files;
    for (int i = 0; i < 4; ++i) {
      const tarvok::Bytes zip =
          test::make_zip({{"big" + std::to_string(i) + ".bin", std::string(60u << 20, 'a')}});
      files.push_back({"$PLUGINSDIR\\z" + std::to_string(i) + ".zip", b.add_file(zip)});
    }
    write(dir + "/four-zips.exe", solid_installer(b, files));
  }
  return 0;
}
