/*
 * Builds a whole installer from a 6.0 unicode setup with one default language and the given number
 * of files, each with its own compressed data entry.
 */
#include <string>

#include "inno_synth/synth.hpp"

namespace tarvok::test::inno_synth {

Bytes many_files_installer(unsigned files, std::size_t name_length) {
  SynthSetup s;
  s.version.a = 6;
  s.version.b = 0;
  s.version.unicode = true;
  s.languages.push_back({});
  for (unsigned i = 0; i < files; ++i) {
    const std::string index = std::to_string(i);
    SynthFile f;
    // Pads so the name after "{app}\\" is name_length long; for example, 10 and i = 7 give
    // "nnnnn7.dll". A length too short adds no padding.
    const std::size_t filler = name_length > index.size() + 4 ? name_length - index.size() - 4 : 0;
    f.destination = "{app}\\" + std::string(filler, 'n') + index + ".dll";
    f.location = i;
    s.files.push_back(f);
    SynthData d;
    d.file_size = 60000 + i;
    d.offset_in_chunk = std::uint64_t{i} * 60000;
    d.chunk_size = std::uint64_t{files} * 30000;
    d.flags = {"CHUNK_COMPRESSED"};
    s.data.push_back(d);
  }
  return installer(s);
}

}  // namespace tarvok::test::inno_synth
