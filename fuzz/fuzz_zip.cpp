// The zip central-directory reader: the end record, the directory and every entry's local header.
#include <cstddef>
#include <cstdint>

#include "inner/zip_reader.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  auto archive = inner::ZipArchive::open(ByteView(data, size));
  if (!archive) return 0;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) (void)archive->entry(i);
  return 0;
}
