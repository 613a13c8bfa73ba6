// A whole NSIS listing on any bytes: open the installer, pass over its data once, list the inner
// 7z and zip archives its $PLUGINSDIR records carry and assemble the rows and warnings.
#include <cstddef>
#include <cstdint>

#include "lister/nsis_listing.hpp"
#include "nsis/container.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  // Small enough that one run stays quick, large enough for the seeds' streams and archives.
  constexpr std::uint64_t kBudget = 1u << 20;
  auto archive = nsis::open_nsis(ByteView(data, size), kBudget);
  if (!archive) return 0;
  (void)lister::list_nsis_installer(*archive, kBudget, "fuzz.exe", size);
  return 0;
}
