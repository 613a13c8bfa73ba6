#include "authenticode/msi_streams.hpp"

#include <fmt/format.h>

#include "formats/cfb.hpp"

namespace tarvok {

// Formatted rather than "/" + name: g++ 12 at -O3 reports a false overlap (-Wrestrict) in that
// concatenation.
std::string msi_stream_path(std::string_view stream) {
  return fmt::format("/{}", stream);
}

bool is_msi_signature_stream(ByteView stored_name) {
  static const Bytes kSignature = cfb::encode_name(kMsiSignatureStream);
  static const Bytes kSignatureEx = cfb::encode_name(kMsiSignatureExStream);
  return cfb::same_name(stored_name, kSignature) || cfb::same_name(stored_name, kSignatureEx);
}

}  // namespace tarvok
