// The cabinet header and the folder table behind it.
#include <cstddef>
#include <cstdint>

#include "formats/cab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvok;
  const ByteView bytes(data, size);
  if (auto header = parse_cab_header(bytes, size)) {
    (void)cab_folder_table_start(
        bytes, header->has_reserve() ? cab::kHeaderWithReserve : cab::kFixedHeaderSize,
        header->flags);
  }
  return 0;
}
