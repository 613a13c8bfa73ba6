#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarvok {

// The installer-package streams that hold a signature and its extended pre-hash.
inline constexpr std::string_view kMsiSignatureStream =
    "\x05"
    "DigitalSignature";
inline constexpr std::string_view kMsiSignatureExStream =
    "\x05"
    "MsiDigitalSignatureEx";
// The path of one of them in the package's root storage.
std::string msi_stream_path(std::string_view stream);

// Whether a root member with this stored name is one of the two streams: the one question the
// digest (which leaves them out), the reads and the writes of a signature all ask, by the one
// name comparison of compound files.
bool is_msi_signature_stream(ByteView stored_name);
// Whether it is the one stream given.
bool is_msi_stream(ByteView stored_name, std::string_view stream);

}  // namespace tarvok
