#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvok {

struct ApiContext;

// The body of "update-sign-record-limit".
struct SignRecordUpdate {
  std::int32_t id = 0;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> sha256;
  std::string debug;
  std::optional<std::string> result;
};

// Seconds of cloud and time-stamp work with one decimal, e.g. "1.2".
std::string sign_record_timing_text(std::uint64_t cloud_ms, std::uint64_t timestamp_ms);

// Compact JSON; absent members are left out.
std::string write_sign_record_update(const SignRecordUpdate& update);

}  // namespace tarvok
