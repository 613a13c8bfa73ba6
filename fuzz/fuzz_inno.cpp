// An Inno Setup installer on any bytes: loader table, version text, both header streams.
#include <cstddef>
#include <cstdint>

#include "inno/setup_info.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  (void)inno::read_inno_installer(ByteView(data, size), 4u << 20);
  return 0;
}
