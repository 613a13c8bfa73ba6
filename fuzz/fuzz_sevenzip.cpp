// The 7z header reader, an encoded header's decoding included.
#include <cstddef>
#include <cstdint>

#include "inner/sevenzip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvok::inner::read_7z_entries(tarvok::ByteView(data, size));
  return 0;
}
