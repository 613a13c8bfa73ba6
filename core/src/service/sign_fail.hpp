#pragma once

// The failure a refused or failed signing of one file ends in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvok {

enum class SignFailCode : std::int32_t {
  CommonError,
  AccountExpired,
  SoftEmpty,
  RuleNotMatch,
  RuleBigChange,
  RealNameNeeded,
  Suspend,
  GeoMismatch,
  PwdLimitReach,
  PwdEmpty,
  PwdNeedSet,
  PwdNotMatch,
  BundleDataErr,
  CertNotAuthorized,
  ServerException,
  ServerSignFail,
  ServerTimestampFail,
  UpdateNeed,
  Unknown,
  TimestampFail,
  MergeFail,
  VerifyFail,
  LocalFail,
};

inline constexpr std::size_t kSignFailCodeCount = 23;

std::string_view sign_fail_code_name(SignFailCode code);       // "CommonError"
std::string_view sign_fail_code_json_name(SignFailCode code);  // "common_error"
std::optional<SignFailCode> sign_fail_code_from_index(std::int32_t index);

struct SignFailError {
  SignFailCode code = SignFailCode::Unknown;
  std::string message;

  // An error whose text is the message, carrying the code.
  Error to_error() const;
  // The sign failure inside an error chain, if there is one.
  static std::optional<SignFailError> find(const Error& error);
};

// Maps a non-zero `result` of the service to its code and user text; client kind "CLI"
// (ASCII case ignored) picks the texts meant for the command line.
SignFailError sign_fail_from_result(std::int32_t result,
                                    const std::optional<std::string>& string_message,
                                    std::string_view client_kind);

}  // namespace tarvok
