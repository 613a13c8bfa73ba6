// The PE readers: the signing checks and layout, the section walk, imports and resources.
#include <cstddef>
#include <cstdint>

#include "formats/pe.hpp"
#include "formats/pe_image.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  const ByteView image(data, size);
  (void)check_pe_for_signing(image, size);
  (void)locate_pe_headers(image, size);
  (void)read_pe_imports_from_image(image);
  if (auto sections = parse_pe_layout(image)) {
    for (std::uint32_t type : {3u, 14u}) (void)list_resource_entries(image, *sections, type);
  }
  return 0;
}
