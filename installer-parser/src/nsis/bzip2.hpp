#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/decompress.hpp"
#include "nsis/stream_decoder.hpp"

namespace tarvok::nsis {

// The bzip2 variant of NSIS: bzip2 1.0 blocks without the file header and without CRCs, each block
// opened by the byte 0x31 and the stream closed by 0x17, block size always 900,000. With
// `randomised_bit` every block carries the randomisation bit of the plain format (which must be 0).
Result<Decompressed> decode_nsis_bzip2(ByteView input, NsisLimitMode mode, std::uint64_t limit,
                                       bool randomised_bit);
// The block's links (8 bytes an entry) and bytes, the selectors and the tables: fixed whatever the
// stream.
inline constexpr std::uint64_t kBzip2StateMemory = 900'000 * 9 + 18'002 + 16 * 1024;
// The same decoder producing its output piece by piece.
std::unique_ptr<StreamDecoder> make_bzip2_decoder(InputFeed& input, bool randomised_bit);

}  // namespace tarvok::nsis
