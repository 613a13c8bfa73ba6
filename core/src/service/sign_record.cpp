/*
 * Reports how a signing ended by posting a sign-record update with the file's size, SHA-256,
 * timing text and result. update_sign_record fills a SignRecordUpdate, taking the hash from
 * `written` or else from hashing the descriptor. It formats the timing with
 * sign_record_timing_text, serializes with write_sign_record_update and makes one post_json_action
 * call, logging the outcome either way.
 */
#include "service/sign_record.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "authenticode/digest.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "service/api.hpp"

namespace tarvok {

std::string sign_record_timing_text(std::uint64_t cloud_ms, std::uint64_t timestamp_ms) {
  // Summed as doubles so two huge values cannot wrap.
  const double seconds =
      (static_cast<double>(cloud_ms) + static_cast<double>(timestamp_ms)) / 1000.0;
  // Rounded to one decimal: 1234 ms plus 0 ms gives "1.2", and 0 plus 0 gives "0.0".
  return fmt::format("{:.1f}", seconds);
}

std::string write_sign_record_update(const SignRecordUpdate& update) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = update.id;
  if (update.file_size) j["fileSize"] = *update.file_size;
  if (update.sha256) j["sha256"] = *update.sha256;
  j["debug"] = update.debug;
  if (update.result) j["result"] = *update.result;
  return json::compact(j);
}

void update_sign_record(std::optional<std::int32_t> record_id, const ApiContext& api, int fd,
                        const std::optional<std::string>& result, std::uint64_t cloud_ms,
                        std::uint64_t timestamp_ms, std::optional<FileSha256> written) {
  constexpr std::string_view kTarget = "tarvok_core::sign";
  constexpr std::string_view kAction = "update-sign-record-limit";
  // Without a record id nothing is hashed, posted or logged.
  if (!record_id) return;
  SignRecordUpdate update;
  update.id = *record_id;
  if (written) {
    update.file_size = written->size;
    update.sha256 = std::move(written->hex);
  } else if (auto file = hash_descriptor_sha256(fd)) {
    update.file_size = file->size;
    update.sha256 = std::move(file->hex);
  } else {
    log::warn(kTarget, "计算签名记录文件信息失败: id={}: {}", update.id, file.error().text());
  }
  update.debug = sign_record_timing_text(cloud_ms, timestamp_ms);
  // A null result leaves "result" out of the body; the success log shows the placeholder text for
  // it.
  update.result = result;
  auto posted = post_json_action(api, kAction, write_sign_record_update(update));
  if (!posted) {
    const Error error = map_api_error(std::move(posted.error()), kAction, api.base_url);
    log::warn(kTarget, "签名记录更新失败: id={}: {}", update.id, error.text());
    return;
  }
  log::info(kTarget, "签名记录已更新: id={}, result={}", update.id,
            result ? std::string_view(*result) : std::string_view("<保留>"));
}

}  // namespace tarvok
