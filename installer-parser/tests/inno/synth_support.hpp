/*
 * Helpers shared by the synthetic-installer tests: version() fills a SynthVersion, full_setup()
 * builds a setup that puts content in every table, and read() and error_text() wrap reading and
 * its error text. Tests pass a setup to synth::installer, read the bytes back and check the
 * result.
 */
#pragma once

#include <string>

#include "inno/setup_info.hpp"
#include "inno_synth/synth.hpp"

// Shared pieces of the tests over synthetic installers.
namespace tarvok::test {

namespace synth = inno_synth;

inline synth::SynthVersion version(unsigned a, unsigned b, unsigned c, unsigned d = 0,
                                   bool unicode = false, bool isx = false) {
  synth::SynthVersion v;
  v.a = a;
  v.b = b;
  v.c = c;
  v.d = d;
  v.unicode = unicode;
  v.isx = isx;
  return v;
}

// One record in every table, two files (one without data) and one data entry.
inline synth::SynthSetup full_setup(const synth::SynthVersion& v) {
  synth::SynthSetup s;
  s.version = v;
  s.languages.push_back({});
  s.messages.push_back({"Hello", to_bytes("Hi"), 0});
  s.permissions = s.types = s.components = s.tasks = s.directories = s.issig_keys = s.icons =
      s.ini = s.registry = s.deletes = s.uninstall_deletes = s.runs = s.uninstall_runs = 1;
  synth::SynthFile app;
  app.destination = "{app}\\app.exe";
  app.location = 0;
  synth::SynthFile external;
  external.source = "C:\\outside.dll";
  external.destination = "{app}\\outside.dll";
  // 0xFFFFFFFF gives the file no data entry, and the reader reports it as kNoData.
  external.location = 0xFFFFFFFF;
  external.external_size = 77;
  s.files = {app, external};
  synth::SynthData data;
  data.file_size = 5000;
  data.chunk_size = 1234;
  data.timestamp = 132000000000000000ull;
  s.data = {data};
  s.wizard_image = true;
  return s;
}

inline inno::InnoResult<inno::InnoSetupInfo> read(const Bytes& file) {
  return inno::read_inno_installer(file);
}

// Gives placeholder text on success so the call can sit in any failure message.
inline std::string error_text(const inno::InnoResult<inno::InnoSetupInfo>& r) {
  return r ? std::string("(read succeeded)") : r.error().text();
}

}  // namespace tarvok::test
