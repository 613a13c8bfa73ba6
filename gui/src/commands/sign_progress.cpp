/*
 * Builds the seven-field progress payload for one stage of one file and delivers it first to the
 * run log, then through the shell. sign_progress_callback binds a run id, so the file tasks pass
 * only the path and the event.
 */
#include "commands/sign_progress.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "service/sign_result.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// Indexed by the stage's number.
constexpr std::array<std::string_view, 9> kLabels{{
    "正在计算摘要…",
    "正在请求服务器签名…",
    "正在添加时间戳…",
    "正在覆盖文件…",
    "正在校验…",
    "正在公证…",
    "正在装订公证票据…",
    "签名完成",
    "签名失败",
}};

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(utf8::decode_lossy(as_bytes(*text))) : Json(nullptr);
}

}  // namespace

// A stage number past the table, for example 12, shows the last label instead of reading out of
// range.
std::string_view sign_stage_label(SignStage stage) {
  const auto index = static_cast<std::size_t>(stage);
  return index < kLabels.size() ? kLabels[index] : kLabels.back();
}

Json sign_progress_payload(const std::string& run_id, const std::string& path,
                           const SignStageEvent& event) {
  Json j = Json::object();
  j["runId"] = run_id;
  j["file"] = utf8::decode_lossy(as_bytes(path));
  j["stage"] = std::string(sign_stage_text(event.stage));
  j["label"] = std::string(sign_stage_label(event.stage));
  j["detail"] = text_or_null(event.detail);
  j["timings"] = event.timings ? sign_timings_json(*event.timings) : Json(nullptr);
  j["error"] = text_or_null(event.error);
  return j;
}

void emit_sign_progress(shell::Shell& shell, SignRunLog& log, const std::string& run_id,
                        const std::string& path, const SignStageEvent& event) noexcept {
  // Logging comes first, so an event that fails to emit is still kept in the run log. A throw from
  // the log itself skips the emission.
  try {
    Json payload = sign_progress_payload(run_id, path, event);
    log.progressed(payload);
    shell.emit(std::string(kSignProgressEvent), std::move(payload));
  } catch (...) {
    // Progress is a courtesy to the page; losing one event must not fail the file.
  }
}

SignProgressCallback sign_progress_callback(shell::Shell& shell, SignRunLog& log,
                                            std::string run_id) {
  // The shell and the log are held by reference, while the run id is moved into the closure, so
  // each event carries the run's own copy.
  return [&shell, &log, run_id = std::move(run_id)](const std::string& path,
                                                    const SignStageEvent& event) {
    emit_sign_progress(shell, log, run_id, path, event);
  };
}

}  // namespace tarvok::app
