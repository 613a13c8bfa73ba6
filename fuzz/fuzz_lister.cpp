// The installer lister as the page's command runs it: any bytes as a file, the Inno Setup attempt,
// then the NSIS attempt with the budget that the file's length gives and the listing's whole
// account, and the reply's text. The other installer targets run with budgets of a few MiB; this
// one meets the bounds that hold only at the defaults, so scripts/fuzz-smoke runs it under a
// memory limit set from the account.
#include <cstddef>
#include <cstdint>

#include "lister/lister.hpp"
#include "listing/listing.hpp"
#include "unit_cpu_bound.hpp"
#include "work_file.hpp"

// A whole listing at the default budget: under the sanitizers a unit was measured at 28 s of CPU.
constexpr unsigned kListingUnitCpuSeconds = 60;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound(kListingUnitCpuSeconds);
  using namespace tarvok;
  if (size == 0) return 0;
  const std::string& path = fuzz::work_path();
  fuzz::put(path, data, size);
  auto listing = lister::list_installer_files(path, lister::ListerEnvironment{});
  if (listing) (void)listing::to_json_text(*listing);
  return 0;
}
