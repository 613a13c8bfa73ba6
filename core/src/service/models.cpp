/*
 * Reads the service's certificate and sign-result records from JSON, tidies certificate notices
 * and writes certificates back out as JSON for the front end. Each read_value lists its fields for
 * json::read_record. Cert replaces the plain readers for notice, allowFormats and credential with
 * lambdas that accept looser shapes. fetch_my_certs gets "get-my-cert" with retries, parses the
 * reply with read_certs and then normalises each cert's notices. cert_json writes only the fields
 * that are present and leaves out leafPem, chainPem and credential.
 */
#include "service/models.hpp"

#include <algorithm>

#include "service/api.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kModelsTarget = "tarvok_core::models";
constexpr std::string_view kApiTarget = "tarvok_core::api";

// The notice value: an array of notices, or a string holding one.
Status read_raw_notices(const json::Value& value, std::optional<std::vector<CertNotice>>& out) {
  // Resets out first, so a failure or an ignored string leaves no notices from before.
  out.reset();
  std::vector<CertNotice> notices;
  // An array whose items do not read as notices falls through and fails at the next check, because
  // it is not a string.
  if (value.kind() == json::Value::Kind::Array && json::read_value(value, notices)) {
    out = std::move(notices);
    return {};
  }
  if (value.kind() != json::Value::Kind::String) {
    return fail("data did not match any variant of untagged enum RawNotices");
  }
  // A string is trimmed and parsed as a notice array; for example, " [{\"title\":\"x\"}] " yields
  // one notice.
  auto from_text = json::read_text<std::vector<CertNotice>>(text::trim(value.as_string()));
  // An unparsable string is only logged, and the cert reads with no notices instead of failing the
  // whole list.
  if (!from_text) {
    log::warn(kModelsTarget, "证书 notice 字段是字符串但无法解析为数组，已忽略：{}",
              from_text.error().text());
    return {};
  }
  out = std::move(*from_text);
  return {};
}

// Splits at ";" and ",", trims, lowers ASCII letters, drops empty pieces and repeats.
void add_formats(std::string_view text, std::vector<std::string>& formats) {
  // Example: "PDF; ofd,,pdf" gives pdf, then ofd. The empty piece is skipped and the second pdf is
  // a repeat. Repeats are also checked against formats already collected from earlier array items.
  while (true) {
    const auto cut = text.find_first_of(";,");
    const std::string piece = text::ascii_lower(text::trim(text.substr(0, cut)));
    if (!piece.empty() && std::find(formats.begin(), formats.end(), piece) == formats.end()) {
      formats.push_back(piece);
    }
    if (cut == std::string_view::npos) return;
    // cut + 1 skips the separator; the loop ends only after the piece that follows the last
    // separator.
    text.remove_prefix(cut + 1);
  }
}

// Never fails: a value of another shape means no formats.
Status read_allow_formats(const json::Value* value, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (!value) return {};
  std::vector<std::string> formats;
  if (value->kind() == json::Value::Kind::String) {
    add_formats(value->as_string(), formats);
  } else if (value->kind() == json::Value::Kind::Array) {
    for (const auto& item : value->items()) {
      if (item.kind() == json::Value::Kind::String) add_formats(item.as_string(), formats);
    }
  }
  // Stays absent, not an empty list, when nothing usable was found, as with "" or [1, 2].
  if (!formats.empty()) out = std::move(formats);
  return {};
}

// An absent or unknown level ranks with info, after danger and warning.
int level_rank(const std::optional<std::string>& level) {
  if (level == "danger") return 0;
  if (level == "warning") return 1;
  return 2;
}

// White space alone counts as absent.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An absent value omits the key entirely rather than writing null.
template <typename T>
void put_present(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Status read_value(const json::Value& value, CertNotice& out) {
  const json::Field fields[] = {
      json::optional("title", out.title),
      json::optional("content", out.content),
      json::optional("level", out.level),
      json::optional("probability", out.probability),
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, Cert& out) {
  // Only id is required, so a record without it fails read_certs for the whole list.
  const json::Field fields[] = {
      json::required("id", out.id),
      json::optional("fullName", out.full_name),
      json::optional("brand", out.brand),
      json::optional("thumbprint", out.thumbprint),
      json::optional("loginEmail", out.login_email),
      json::optional("status", out.status),
      {"notice",
       [&out](const json::Value* v) -> Status {
         out.notice.reset();
         // A null notice and a missing notice both mean no notices.
         if (!v || v->is_null()) return {};
         return read_raw_notices(*v, out.notice);
       }},
      json::optional("notBefore", out.not_before),
      json::optional("notAfter", out.not_after),
      {"allowFormats",
       [&out](const json::Value* v) { return read_allow_formats(v, out.allow_formats); }},
      json::optional("leafPem", out.leaf_pem),
      json::optional("chainPem", out.chain_pem),
      {"credential",
       [&out](const json::Value* v) -> Status {
         out.credential.reset();
         // Any non-null credential shape is kept as raw JSON.
         if (v && !v->is_null()) out.credential = v->to_json();
         return {};
       }},
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, SignResultBundle& out) {
  const json::Field fields[] = {
      json::required("result", out.result),
      json::optional("stringMessage", out.string_message),
      json::optional("digestSigned", out.digest_signed),
      json::optional("ruleId", out.rule_id),
      json::optional("recordId", out.record_id),
      json::optional("notUploadReason", out.not_upload_reason),
  };
  return json::read_record(value, fields, json::ArrayForm::AllValues);
}

Result<std::vector<Cert>> read_certs(std::string_view text) {
  return json::read_text<std::vector<Cert>>(text);
}

Result<SignResultBundle> read_sign_result_bundle(std::string_view text) {
  return json::read_text<SignResultBundle>(text);
}

nlohmann::ordered_json cert_notice_json(const CertNotice& notice) {
  auto out = nlohmann::ordered_json::object();
  put_present(out, "title", notice.title);
  put_present(out, "content", notice.content);
  put_present(out, "level", notice.level);
  put_present(out, "probability", notice.probability);
  return out;
}

nlohmann::ordered_json cert_json(const Cert& cert) {
  // id is always written; the other keys appear only when present.
  nlohmann::ordered_json out = {{"id", cert.id}};
  put_present(out, "fullName", cert.full_name);
  put_present(out, "brand", cert.brand);
  put_present(out, "thumbprint", cert.thumbprint);
  put_present(out, "loginEmail", cert.login_email);
  put_present(out, "status", cert.status);
  // An empty notice list has been reset by normalize_cert_notices by this point, so the key is
  // written only when notices remain.
  if (cert.notice) {
    auto notices = nlohmann::ordered_json::array();
    for (const auto& notice : *cert.notice) notices.push_back(cert_notice_json(notice));
    out["notice"] = std::move(notices);
  }
  put_present(out, "notBefore", cert.not_before);
  put_present(out, "notAfter", cert.not_after);
  put_present(out, "allowFormats", cert.allow_formats);
  return out;
}

void normalize_cert_notices(Cert& cert) {
  if (!cert.notice) return;
  std::vector<CertNotice> kept;
  for (const auto& notice : *cert.notice) {
    CertNotice clean;
    clean.title = trimmed_or_absent(notice.title);
    clean.content = trimmed_or_absent(notice.content);
    // A notice with neither title nor content after trimming is dropped.
    if (!clean.title && !clean.content) continue;
    // The level is compared after trimming and lowering ASCII letters, so " Danger " becomes
    // danger. Anything else, absent included, becomes info.
    const std::string level = text::ascii_lower(text::trim(notice.level.value_or("")));
    clean.level = level == "warning" || level == "danger" ? level : "info";
    // An absent probability becomes 100; 150 becomes 100 and -5 becomes 0.
    clean.probability = std::clamp(notice.probability.value_or(100), 0, 100);
    kept.push_back(std::move(clean));
  }
  // The sort is stable, so notices of the same level keep the service's order.
  std::stable_sort(kept.begin(), kept.end(), [](const CertNotice& a, const CertNotice& b) {
    return level_rank(a.level) < level_rank(b.level);
  });
  // An empty result becomes absent, so cert_json omits notice instead of writing [].
  if (kept.empty()) {
    cert.notice.reset();
  } else {
    cert.notice = std::move(kept);
  }
}

Result<std::vector<Cert>> fetch_my_certs(const ApiContext& context) {
  log::info(kApiTarget, "获取证书列表");
  TRY_ASSIGN(const std::string reply, post_json_action_with_retry(context, "get-my-cert", "{}"));
  TRY_CONTEXT(std::vector<Cert> certs, read_certs(reply), "parse certs");
  // Callers always receive certs whose notices are already normalised.
  for (auto& cert : certs) normalize_cert_notices(cert);
  return certs;
}

}  // namespace tarvok
