#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "authenticode/verify_report.hpp"
#include "platform/file_identity.hpp"
#include "service/sign_fail.hpp"

namespace tarvok {

// The durations of one file's signing, as its result record reports them.
struct SignTimings {
  std::uint64_t local_ms = 0;
  std::uint64_t cloud_ms = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t notarize_ms = 0;
  std::uint64_t total_ms = 0;
  bool cloud_timestamp = false;
  bool operator==(const SignTimings&) const = default;
};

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
  // The file as the sign left it, taken after the write and its check; only this is archived.
  std::optional<platform::FileState> signed_as;
};

nlohmann::ordered_json sign_timings_json(const SignTimings& timings);
// Every member present (null when empty) except `notarize_error`, which only appears when set.
nlohmann::ordered_json sign_result_json(const SignResult& result);

}  // namespace tarvok
