// tarvok-crafted-installer OUT COUNT NAME_LENGTH [SHAPE]: writes an NSIS installer whose script
// extracts COUNT records under names of NAME_LENGTH characters, made to reach a bound of the
// listing, for the window tests. SHAPE: one-name (default), name-suffixes, plugin-archive-blocks.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "archive_builder.hpp"

int main(int argc, char** argv) {
  using tarvok::test::RecordShape;
  if (argc < 4 || argc > 5) {
    std::fputs("usage: tarvok-crafted-installer OUT COUNT NAME_LENGTH [SHAPE]\n", stderr);
    return 2;
  }
  const std::string_view name = argc == 5 ? argv[4] : "one-name";
  RecordShape shape = RecordShape::OneName;
  if (name == "name-suffixes") {
    shape = RecordShape::NameSuffixes;
  } else if (name == "plugin-archive-blocks") {
    shape = RecordShape::PluginArchiveBlocks;
  } else if (name != "one-name") {
    std::fprintf(stderr, "unknown shape %s\n", argv[4]);
    return 2;
  }
  const tarvok::Bytes file = tarvok::test::records_installer(
      std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), shape);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out ? 0 : 1;
}
