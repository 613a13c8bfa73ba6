#include "authenticode/msi_streams.hpp"

#include <fmt/format.h>

#include "formats/cfb.hpp"

namespace tarvok {

// Formatted rather than "/" + name: g++ 12 at -O3 reports a false overlap (-Wrestrict) in that
// concatenation.
std::string msi_stream_path(std::string_view stream) {
  return fmt::format("/{}", stream);
}

bool is_msi_stream(ByteView stored_name, std::string_view stream) {
  return cfb::same_name(stored_name, cfb::encode_name(stream));
}

bool is_msi_signature_stream(ByteView stored_name) {
  return is_msi_stream(stored_name, kMsiSignatureStream) ||
         is_msi_stream(stored_name, kMsiSignatureExStream);
}

}  // namespace tarvok
