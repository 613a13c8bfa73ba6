/*
 * Serializes a SignRequestBundle into compact JSON, with keys in the order the service reads them.
 * Absent hash templates are written as null, while an absent check code, platform, preference or
 * timestamp is omitted entirely.
 */
#include "service/sign_request_bundle.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace tarvok {
namespace {

using Json = nlohmann::ordered_json;

// Leaves the key out when the value is empty, unlike the hash fields, which are written as null.
void put_if_present(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

Result<std::string> write_sign_request_bundle(const SignRequestBundle& b) {
  Json j = Json::object();
  j["userId"] = b.user_id;
  j["certId"] = b.cert_id;
  j["fileName"] = b.file_name;
  j["fileSize"] = b.file_size;
  j["fileFormat"] = b.file_format;
  j["scode"] = b.scode;
  j["scodeV2"] = b.scode_v2;
  j["scodeV3"] = b.scode_v3;
  j["sha1"] = json::or_null(b.sha1);
  j["sha256"] = json::or_null(b.sha256);
  j["sha384"] = json::or_null(b.sha384);
  j["sha512"] = json::or_null(b.sha512);
  j["method"] = b.method;
  j["password"] = b.password;
  j["clientVersion"] = b.client_version;
  j["environment"] = b.environment;
  put_if_present(j, "checkCode", b.check_code);
  put_if_present(j, "platform", b.platform);
  put_if_present(j, "preference", b.preference);
  put_if_present(j, "timestamp", b.timestamp);
  j["blobType"] = b.blob_type;
  // dump throws type_error on a string that is not valid UTF-8; the exception is turned into a
  // returned error instead of escaping.
  try {
    return j.dump();
  } catch (const Json::type_error& e) {
    return fail(Error(e.what()).context("write sign request"));
  }
}

}  // namespace tarvok
