// The setup header and the entry tables on any bytes. The CRC-checked stream framing would stop
// nearly every mutation, so the input is the two decompressed streams and this target frames them:
// byte 0 picks the version, bytes 1-4 give the primary stream's length, the rest is the secondary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "inno/setup_info.hpp"
#include "inno_synth/synth.hpp"
#include "inno_synth/writer.hpp"
#include "inno_versions.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  namespace synth = test::inno_synth;
  if (size < 5) return 0;
  const fuzz::FuzzInnoVersion& picked = fuzz::kInnoVersions[data[0] % fuzz::kInnoVersions.size()];
  std::uint32_t primary_size = 0;
  std::memcpy(&primary_size, data + 1, 4);
  const ByteView rest(data + 5, size - 5);
  const ByteView primary = rest.first(std::min<std::size_t>(primary_size, rest.size()));
  const ByteView secondary = rest.subspan(primary.size());

  const synth::SynthVersion sv{picked.a, picked.b, picked.c, picked.d, picked.unicode};
  synth::Writer file;
  if (sv.ge(6, 5)) {
    synth::Writer body;  // the encryption header: not encrypted
    body.u8(0);
    body.zeros(16);
    body.u32(220000);
    body.zeros(24);
    body.u32(0);
    file.u32(static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), body.bytes.data(), static_cast<uInt>(body.bytes.size()))));
    file.raw(body.bytes);
  }
  file.raw(synth::header_stream(sv, primary, synth::StreamCompression::Stored));
  file.raw(synth::header_stream(sv, secondary, synth::StreamCompression::Stored));

  const auto version = inno::InnoVersion::make(picked.a, picked.b, picked.c, picked.d,
                                               picked.unicode ? inno::InnoVersion::kUnicode : 0);
  const ViewSource source(file.bytes);
  ReadWindow window(source);
  listing::ListingAccount account(0);
  (void)inno::read_setup_info(window, 0, inno::SetupLoaderTable{}, version, account, 1u << 20);
  return 0;
}
