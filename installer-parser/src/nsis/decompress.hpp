#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/stream_decoder.hpp"

// Decompression of NSIS header and data blocks into memory, always under an output limit.
namespace tarvok::nsis {

std::string_view method_name(NsisMethod method);

// Stop: produce at most `limit` bytes and ignore the rest of the stream. Fail: more than `limit`
// bytes is an error. Cut: keep the first `limit` bytes and say so.
enum class NsisLimitMode : std::uint8_t { Stop = 0, Fail = 1, Cut = 2 };

struct Decompressed {
  Bytes data;
  bool cut = false;
};

NsisMethod guess_nsis_method(ByteView input);

Result<Decompressed> decompress_nsis_data(ByteView input, NsisMethod method, NsisLimitMode mode,
                                          std::uint64_t limit);

}  // namespace tarvok::nsis
