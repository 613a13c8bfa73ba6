// The DER reader on any bytes: a tree or a worded error, and a tree encodes back.
#include <cstddef>
#include <cstdint>

#include "formats/der.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  const ByteView bytes(data, size);
  if (auto tree = der::parse_der(bytes)) {
    (void)der::encode_der_node(*tree);
  }
  (void)der::read_der_node(bytes);
  return 0;
}
