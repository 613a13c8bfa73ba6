// An NSIS installer on any bytes: open it, walk its script and read the data of each file it names.
#include <cstddef>
#include <cstdint>

#include "base/byte_reader.hpp"
#include "nsis/container.hpp"
#include "nsis/file_data.hpp"
#include "nsis/walk.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  using namespace tarvok::nsis;
  // Small enough that one run stays quick, large enough for the seeds' solid streams.
  constexpr std::uint64_t kBudget = 1u << 20;
  const ByteView file(data, size);
  auto archive = open_nsis(file, kBudget);
  if (!archive) return 0;
  const NsisScript script = walk_nsis_script(*archive);
  for (const NsisFileRecord& record : script.records) {
    if (!record.extraction) continue;
    // Parameter 2 of the entry, after the opcode word.
    if (auto offset = ByteReader(record.extraction->entry).u32le(12)) {
      (void)read_file_data(*archive, *offset);
    }
  }
  return 0;
}
