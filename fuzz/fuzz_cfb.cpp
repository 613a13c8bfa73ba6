// The compound-file reader (every stream read) and the editor (replace a stream, flush).
#include <cstddef>
#include <cstdint>

#include "formats/cfb.hpp"
#include "formats/cfb_editor.hpp"
#include "platform/random_access.hpp"
#include "unit_cpu_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  using namespace tarvok;
  // Sector sizes up to 1 MiB would let a small input ask for large tables; keep runs quick.
  if (size > 1 << 20) return 0;
  MemoryFile file(Bytes(data, data + size));
  if (auto reader = cfb::Reader::open(file)) {
    for (std::uint32_t i = 0; i < reader->entries().size(); ++i) {
      if (reader->entries()[i].type == cfb::kStream) (void)reader->read_stream(i);
    }
    (void)reader->find(
        "/\x05"
        "DigitalSignature");
  }
  if (auto editor = cfb::Editor::open(file)) {
    static const std::uint8_t kSignature[100] = {0x30};
    if (editor->write("/\x05"
                      "DigitalSignature",
                      kSignature))
      (void)editor->flush();
  }
  return 0;
}
