// Time-stamp authority replies.
#include <cstddef>
#include <cstdint>

#include "timestamp/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvok;
  (void)timestamp::parse_timestamp_reply("http://tsa.invalid", ByteView(data, size));
  return 0;
}
