#pragma once

// The records the signing service sends and the failure a refused sign request becomes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "service/sign_fail.hpp"

namespace tarvok {

struct ApiContext;

struct CertNotice {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> level;         // "info", "warning" or "danger" once normalised
  std::optional<std::int32_t> probability;  // 0 to 100 once normalised

  bool operator==(const CertNotice&) const = default;
};

struct Cert {
  std::int32_t id = 0;
  std::optional<std::string> full_name;
  std::optional<std::string> brand;
  std::optional<std::string> thumbprint;
  std::optional<std::string> login_email;
  std::optional<std::string> status;
  std::optional<std::vector<CertNotice>> notice;
  std::optional<std::string> not_before;
  std::optional<std::string> not_after;
  std::optional<std::vector<std::string>> allow_formats;
  std::optional<std::string> leaf_pem;
  std::optional<std::string> chain_pem;
  std::optional<nlohmann::ordered_json> credential;  // kept as the service sent it
};

// The reply of "sign-v4".
struct SignResultBundle {
  std::int32_t result = 0;
  std::optional<std::string> string_message;
  std::optional<std::string> digest_signed;
  std::optional<std::int32_t> rule_id;
  std::optional<std::int32_t> record_id;
  std::optional<std::string> not_upload_reason;
};

Status read_value(const json::Value& value, CertNotice& out);
Status read_value(const json::Value& value, Cert& out);
Status read_value(const json::Value& value, SignResultBundle& out);

Result<std::vector<Cert>> read_certs(std::string_view text);
Result<SignResultBundle> read_sign_result_bundle(std::string_view text);

// For the front end: present fields only; the PEMs and the credential never leave.
nlohmann::ordered_json cert_json(const Cert& cert);
nlohmann::ordered_json cert_notice_json(const CertNotice& notice);

// Trims texts, drops empty notices, settles level and probability, orders danger, warning, info.
void normalize_cert_notices(Cert& cert);

// Logs "获取证书列表", asks "get-my-cert" with retries and reads the list in the service's order.
Result<std::vector<Cert>> fetch_my_certs(const ApiContext& context);

}  // namespace tarvok
