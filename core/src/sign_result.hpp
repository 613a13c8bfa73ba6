#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "authenticode/verify_report.hpp"
#include "sign_types.hpp"

namespace tarvok {

// Declared with the failure codes of the service records.
enum class SignFailCode : std::int32_t;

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

}  // namespace tarvok
