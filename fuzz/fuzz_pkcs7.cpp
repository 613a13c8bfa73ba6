// The PKCS#7 signer tree: parse, list and pick signers, flatten and rotate nested signatures.
#include <cstddef>
#include <cstdint>

#include "authenticode/pkcs7.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  auto tree = parse_pkcs7(ByteView(data, size));
  if (!tree) return 0;
  if (auto signers = list_signer_infos(*tree)) (void)primary_signer_info(*signers);
  (void)flatten_signatures(*tree);
  if (rotate_nested_signatures(*tree, false)) (void)rotate_nested_signatures(*tree, true);
  return 0;
}
