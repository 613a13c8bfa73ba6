// The mutator of the targets that open NSIS installers. An installer whose trailer holds a CRC-32
// of its data is refused as damaged once any byte of that data changes, so a plain mutation of a
// seed with a trailer never reaches the header, script or data readers. Most mutants get the
// trailer mended, over the very range the loader checks; the rest keep the stored one, so that
// the refusal of a damaged installer is still reached.
#include <cstddef>
#include <cstdint>

#include "nsis/checksum.hpp"
#include "nsis/container.hpp"
#include "platform/random_access.hpp"
#include "platform/read_window.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using namespace tarvok;

// One mutant in this many keeps the trailer it was given.
constexpr unsigned kUnmendedOneIn = 8;

// Writes the CRC-32 that the loader would compute into the trailer that the FirstHeader declares,
// where the bytes hold an installer with one.
void mend_checksum(std::uint8_t* data, std::size_t size) {
  const ViewSource source(ByteView(data, size));
  ReadWindow file(source);
  const auto start = nsis::locate_nsis(file);
  if (!start) return;
  const std::uint64_t at = start->overlay.offset + start->first_header;
  const auto first = file.view(at, nsis::kFirstHeaderSize);
  if (!first) return;
  const auto fh = nsis::read_first_header(*first);
  if (!fh || !nsis::checksum_applies(*fh)) return;
  const auto range = nsis::checksum_range(*fh, at);
  if (!range || range->trailer + 4 > size) return;
  const auto crc = nsis::checksum_of(file, *range);
  if (!crc) return;
  for (std::size_t i = 0; i < 4; ++i) {
    data[range->trailer + i] = static_cast<std::uint8_t>(*crc >> (8 * i));
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % kUnmendedOneIn != 0) mend_checksum(data, size);
  return size;
}
