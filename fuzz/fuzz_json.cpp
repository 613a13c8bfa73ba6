// The JSON reading layer through the service records built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/models.hpp"
#include "service/remote_config.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_certs(text);
  (void)read_sign_result_bundle(text);
  (void)read_remote_config(text);
  return 0;
}
