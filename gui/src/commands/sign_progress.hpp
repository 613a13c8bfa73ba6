#pragma once

// The page's view of a sign run's progress: the event "sign-progress" for each stage a file's
// task reports.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/sign_run_log.hpp"
#include "shell/shell.hpp"
#include "sign/sign_context.hpp"

namespace tarvok::app {

inline constexpr std::string_view kSignProgressEvent = "sign-progress";
// {runId, results} or {runId, error}: what the run answered, for a page that started again
// while it ran.
inline constexpr std::string_view kSignRunEndedEvent = "sign-run-ended";

// What the page shows for the stage: "正在计算摘要…", …, "签名完成", "签名失败".
std::string_view sign_stage_label(SignStage stage);

// runId, file, stage, label, detail, timings, error: always all seven, absent ones null.
nlohmann::ordered_json sign_progress_payload(const std::string& run_id, const std::string& path,
                                             const SignStageEvent& event);

// Keeps the event in the log and emits it through the shell. Called from the file tasks at once,
// it never blocks beyond the emission and never throws: a failed emission is dropped and the
// signing goes on.
void emit_sign_progress(shell::Shell& shell, SignRunLog& log, const std::string& run_id,
                        const std::string& path, const SignStageEvent& event) noexcept;

// The run's callback, tagging every event with its run id; the shell and the log must outlive
// the run.
SignProgressCallback sign_progress_callback(shell::Shell& shell, SignRunLog& log,
                                            std::string run_id);

}  // namespace tarvok::app
