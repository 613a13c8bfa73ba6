#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "authenticode/verify_report.hpp"
#include "service/sign_fail.hpp"
#include "service/sign_types.hpp"

namespace tarvok {

// The outcome of one file of a sign run.
struct SignResult {
  bool ok = false;
  std::optional<std::int32_t> record_id;
  std::optional<std::string> not_upload_reason;
  std::string file;
  std::optional<std::string> error;
  std::optional<SignFailCode> code;
  std::optional<VerifyReport> verification;
  std::optional<SignTimings> timings;
  std::optional<std::string> notarize_error;  // never set by this client
};

nlohmann::ordered_json sign_timings_json(const SignTimings& timings);
// Every member present (null when empty) except `notarize_error`, which only appears when set.
nlohmann::ordered_json sign_result_json(const SignResult& result);

}  // namespace tarvok
