// Installers whose inner archives declare what an attacker would: the inputs for measuring the
// listing's ceiling with /usr/bin/time.
//   inner_archive_shapes OUT_DIR   writes headers.exe, blocks.exe, names-zip.exe, names-7z.exe,
//                                  records-2m.exe, records-long-name.exe, records-new-folders.exe,
//                                  records-name-suffixes.exe, inno-tables.exe
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "inno_synth/synth.hpp"

namespace {

namespace test = tarvok::test;

void write(const std::string& path, const tarvok::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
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
  return 0;
}
