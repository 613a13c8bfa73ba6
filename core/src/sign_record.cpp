/*
 * Turns sign timings into a seconds string and a sign-record update into compact JSON; both are
 * free functions that share no state.
 */
#include "sign_record.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvok {

std::string sign_record_timing_text(std::uint64_t cloud_ms, std::uint64_t timestamp_ms) {
  // Summed as doubles so two huge values cannot wrap.
  const double seconds =
      (static_cast<double>(cloud_ms) + static_cast<double>(timestamp_ms)) / 1000.0;
  // fmt rounds to one decimal, so 1234 ms of cloud work plus 5 ms of time-stamp work gives 1.239
  // s, shown as "1.2".
  return fmt::format("{:.1f}", seconds);
}

std::string write_sign_record_update(const SignRecordUpdate& update) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = update.id;
  if (update.file_size) j["fileSize"] = *update.file_size;
  if (update.sha256) j["sha256"] = *update.sha256;
  j["debug"] = update.debug;
  if (update.result) j["result"] = *update.result;
  // An indent of -1 gives no whitespace, and replace swaps invalid UTF-8 in strings such as debug
  // for U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvok
