#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarvok {

// The plaintext of a sign request, in the order the service reads it.
struct SignRequestBundle {
  std::int32_t user_id = 0;
  std::int32_t cert_id = 0;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_format;
  std::string scode;
  std::string scode_v2;
  std::string scode_v3;
  // Signing templates; null in the JSON for algorithms not requested.
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
  std::optional<std::string> sha384;
  std::optional<std::string> sha512;
  std::string method;
  std::string password;
  std::string client_version;
  std::string environment;
  // Left out of the JSON when absent.
  std::optional<std::string> check_code;
  std::optional<std::string> platform;
  std::optional<std::string> preference;
  std::optional<std::string> timestamp;
  std::string blob_type;
};

// Compact JSON. Fails only on text that is not UTF-8.
Result<std::string> write_sign_request_bundle(const SignRequestBundle& bundle);

}  // namespace tarvok
