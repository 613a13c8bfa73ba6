#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "authenticode/digest.hpp"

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

// Tells the service how the signing behind a record ended: the size and SHA-256 of the file the
// sign holds open as `fd`, as it is now, the timing text and the result text (absent after a
// refusal). `written` is the size and hash the signature's write took of the file it left, which
// spares reading the file once more; without it the file is hashed here. Nothing without a
// record id; one attempt; failures are only logged.
void update_sign_record(std::optional<std::int32_t> record_id, const ApiContext& api, int fd,
                        const std::optional<std::string>& result, std::uint64_t cloud_ms,
                        std::uint64_t timestamp_ms,
                        std::optional<FileSha256> written = std::nullopt);

}  // namespace tarvok
