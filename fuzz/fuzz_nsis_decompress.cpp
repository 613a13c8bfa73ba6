// The NSIS decompressors on any bytes, under an output limit. The first byte picks the method
// (deflate, LZMA, the bzip2 variant with and without the randomised bit) and the limit mode.
#include <cstddef>
#include <cstdint>

#include "nsis/bzip2.hpp"
#include "nsis/decompress.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  using namespace tarvok::nsis;
  if (size < 1) return 0;
  constexpr std::uint64_t kLimit = 1u << 20;
  const ByteView input(data + 1, size - 1);
  const auto mode = static_cast<NsisLimitMode>((data[0] >> 2) % 3);
  switch (data[0] & 3) {
    case 0:
      (void)decompress_nsis_data(input, NsisMethod::Deflate, mode, kLimit);
      break;
    case 1:
      (void)decompress_nsis_data(input, NsisMethod::Lzma, mode, kLimit);
      break;
    case 2:
      (void)decompress_nsis_data(input, NsisMethod::Bzip2, mode, kLimit);
      break;
    default:
      (void)decode_nsis_bzip2(input, mode, kLimit, true);
      break;
  }
  (void)guess_nsis_method(input);
  return 0;
}
