/*
 * Picks the certificate used to sign a file format. Matching trims only the wanted format and
 * compares it ASCII case-insensitively with each allow_formats entry. Windows files match either
 * "win" or their own file_kind. Every refusal is a CertNotAuthorized error carrying a readable
 * message.
 */
#include "sign/cert_choice.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "service/sign_fail.hpp"

namespace tarvok {

std::string CertFormat::text() const {
  switch (kind) {
    case Kind::Windows:
      return file_kind;
    case Kind::Pkg:
      return "pkg";
    case Kind::Dmg:
      return "dmg";
  }
  // Reached only for a kind outside the enum.
  return file_kind;
}

bool cert_allows_format(const Cert& cert, std::string_view format) {
  // A certificate with no format list allows nothing.
  if (!cert.allow_formats) return false;
  // Only the wanted side is trimmed: " PKG " matches an entry "pkg", but an entry " pkg" never
  // matches "pkg".
  const std::string_view wanted = text::trim(format);
  for (const std::string& entry : *cert.allow_formats) {
    if (text::iequals_ascii(entry, wanted)) return true;
  }
  return false;
}

bool cert_supports_format(const CertFormat& format, const Cert& cert) {
  switch (format.kind) {
    case CertFormat::Kind::Windows:
      return cert_allows_format(cert, "win") || cert_allows_format(cert, format.file_kind);
    case CertFormat::Kind::Pkg:
      return cert_allows_format(cert, "pkg");
    case CertFormat::Kind::Dmg:
      return cert_allows_format(cert, "dmg");
  }
  return false;
}

Result<Cert> choose_certificate(const std::vector<Cert>& certs, std::int32_t cert_id,
                                const CertFormat& format) {
  auto refuse = [](std::string message) {
    return fail(SignFailError{SignFailCode::CertNotAuthorized, std::move(message)}.to_error());
  };
  const Cert* chosen = nullptr;
  // Zero means automatic choice: the first certificate in list order that supports the format.
  if (cert_id == 0) {
    for (const Cert& c : certs) {
      if (cert_supports_format(format, c)) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) return refuse(fmt::format("没有支持 {} 格式的可用证书", format.text()));
  } else {
    for (const Cert& c : certs) {
      if (c.id == cert_id) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) {
      return refuse(fmt::format("证书 #{} 不在当前账户的可用证书列表中", cert_id));
    }
    // An explicitly chosen certificate that cannot sign this format is refused, with no fallback
    // to another certificate.
    if (!cert_supports_format(format, *chosen)) {
      return refuse(fmt::format("证书 #{} 不支持签名 {} 文件", cert_id, format.text()));
    }
  }
  log::debug("tarvok_core::sign", "证书选择: 格式={}, 请求={}, 选中=#{}", format.text(),
             cert_id == 0 ? std::string("auto") : fmt::format("#{}", cert_id), chosen->id);
  return *chosen;
}

}  // namespace tarvok
