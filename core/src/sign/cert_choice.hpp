#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/models.hpp"

namespace tarvok {

// The format a certificate must allow.
struct CertFormat {
  enum class Kind { Windows, Pkg, Dmg };
  Kind kind = Kind::Windows;
  std::string file_kind;  // for Windows: "exe", "dll", "msi", "cab" or "cat"

  // The kind text, "pkg" or "dmg".
  std::string text() const;
};

// Whether any allowFormats entry equals the trimmed text, ASCII case ignored.
bool cert_allows_format(const Cert& cert, std::string_view format);
// Windows files are allowed by "win" or by their own kind.
bool cert_supports_format(const CertFormat& format, const Cert& cert);

// The certificate of the list that signs this file; failures carry CertNotAuthorized.
Result<Cert> choose_certificate(const std::vector<Cert>& certs, std::int32_t cert_id,
                                const CertFormat& format);

}  // namespace tarvok
