#include "sign/sign_queue.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/task_group.hpp"
#include "runtime/task_guard.hpp"
#include "sign/pipeline.hpp"

namespace tarvok {
namespace {

// The file's task: the pipeline never throws by design, but a throwing progress callback could
// still escape it; the file then fails like any other, and the permit goes back either way.
SignResult guarded_file_task(const std::string& path, const SignContext& ctx) {
  auto done = rt::guard_task("签名任务异常", [&] { return sign_file_task(path, ctx); });
  if (done) return std::move(*done);
  SignResult failed;
  failed.file = path;
  failed.code = SignFailCode::LocalFail;
  failed.error = done.error().text();
  log::error("tarvok_core::sign", "签名失败: {}: {}", path, *failed.error);
  SignStageEvent event;
  event.stage = SignStage::Failed;
  event.error = failed.error;
  // When the report is what threw, the result above still tells the page.
  if (auto reported =
          rt::guard_task("签名进度回报异常", [&] { report_sign_progress(ctx, path, event); });
      !reported) {
    log::error("tarvok_core::sign", "{}: {}", path, reported.error().text());
  }
  return failed;
}

}  // namespace

std::vector<SignResult> run_sign_queue(const SignContext& ctx,
                                       const std::vector<std::string>& files,
                                       rt::FairSemaphore& permits,
                                       const std::function<void(const SignResult&)>& on_result) {
  log::info("tarvok_core::sign", "签名队列: {} 个文件", files.size());
  rt::TaskGroup<SignResult> group;
  for (const std::string& file : files) {
    rt::FairSemaphore::Permit permit = permits.acquire();
    if (ctx.closing && ctx.closing->load()) {
      log::info("tarvok_core::sign", "程序正在退出，其余文件不再签名");
      break;
    }
    group.spawn([&ctx, file, permit = std::move(permit)]() mutable {
      SignResult result = guarded_file_task(file, ctx);
      permit.release();
      return result;
    });
  }
  std::vector<SignResult> results;
  results.reserve(files.size());
  while (auto result = group.next()) {
    if (on_result) on_result(*result);
    results.push_back(std::move(*result));
  }
  return results;
}

}  // namespace tarvok
