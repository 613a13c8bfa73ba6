// The NSIS installer header on any bytes, stored uncompressed in a well-formed container, so that
// the mutations reach the block table, the strings and the script walk rather than the decoders.
// The first byte picks solid or not and whether the header is packed.
#include <cstddef>
#include <cstdint>

#include "nsis/container.hpp"
#include "nsis/walk.hpp"
#include "nsis_builder.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  using namespace tarvok::nsis;
  if (size < 1 || size > (1u << 16)) return 0;
  test::NsisFileBuilder builder;
  builder.solid = (data[0] & 1) != 0;
  builder.pack = (data[0] & 2) != 0 ? test::NsisPack::Deflate : test::NsisPack::None;
  if (builder.solid && builder.pack == test::NsisPack::None) builder.pack = test::NsisPack::Deflate;
  builder.header.assign(data + 1, data + size);
  builder.add_file(as_bytes("file data"));
  const Bytes file = builder.build();
  auto archive = open_nsis(file, 1u << 20);
  if (archive) (void)walk_nsis_script(*archive);
  return 0;
}
