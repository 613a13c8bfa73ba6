/*
 * Converts one file's sign result and its timings into ordered JSON for the page. Optional members
 * map to null through json::or_null or the local or_null helper, and the path and code are turned
 * into text.
 */
#include "service/sign_result.hpp"

#include "base/bytes.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"

namespace tarvok {
namespace {

using Json = nlohmann::ordered_json;

// Unlike json::or_null, this passes the held value through `write` first; for example, a code
// becomes its JSON name such as "pwd_not_match".
template <typename T, typename F>
Json or_null(const std::optional<T>& value, F&& write) {
  return value ? Json(write(*value)) : Json(nullptr);
}

}  // namespace

Json sign_timings_json(const SignTimings& t) {
  Json j = Json::object();
  j["local_ms"] = t.local_ms;
  j["cloud_ms"] = t.cloud_ms;
  j["timestamp_ms"] = t.timestamp_ms;
  j["notarize_ms"] = t.notarize_ms;
  j["total_ms"] = t.total_ms;
  j["cloud_timestamp"] = t.cloud_timestamp;
  return j;
}

Json sign_result_json(const SignResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["record_id"] = or_null(r.record_id, [](std::int32_t id) { return id; });
  j["not_upload_reason"] = json::or_null(r.not_upload_reason);
  // A path need not be valid UTF-8; the page gets it as text.
  j["file"] = utf8::decode_lossy(as_bytes(r.file));
  j["error"] = json::or_null(r.error);
  j["code"] =
      or_null(r.code, [](SignFailCode c) { return std::string(sign_fail_code_json_name(c)); });
  j["verification"] = or_null(r.verification, [](const VerifyReport& v) { return Json(v); });
  // Written as a nested object with sign_timings_json's key order, or as null when the result has
  // no timings.
  j["timings"] = or_null(r.timings, sign_timings_json);
  if (r.notarize_error) j["notarize_error"] = *r.notarize_error;
  return j;
}

}  // namespace tarvok
