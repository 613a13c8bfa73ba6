// The 7z header reader, an encoded header's decoding included. The checksums of the signature
// header and the next header are set right first, so that mutations reach the header parser.
#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "inner/sevenzip_reader.hpp"
#include "unit_cpu_bound.hpp"

namespace {

std::uint64_t load(const tarvok::Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

void store32(tarvok::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  tarvok::Bytes archive(data, data + size);
  if (size >= 32) {
    const std::uint64_t offset = load(archive, 12, 8);
    const std::uint64_t length = load(archive, 20, 8);
    if (offset <= size - 32 && length <= size - 32 - offset) {
      store32(archive, 28,
              static_cast<std::uint32_t>(
                  crc32(0, archive.data() + 32 + offset, static_cast<uInt>(length))));
    }
    store32(archive, 8, static_cast<std::uint32_t>(crc32(0, archive.data() + 12, 20)));
  }
  (void)tarvok::inner::read_7z_entries(archive);
  return 0;
}
