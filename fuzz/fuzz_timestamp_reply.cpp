// Time-stamp authority replies.
#include <cstddef>
#include <cstdint>

#include "timestamp/request.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each call runs under the default CPU bound, so a reply that keeps the parser busy past it
  // aborts as a finding.
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  (void)timestamp::parse_timestamp_reply("http://tsa.invalid", ByteView(data, size));
  return 0;
}
