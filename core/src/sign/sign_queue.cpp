#include "sign/sign_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/task_guard.hpp"
#include "sign/pipeline.hpp"

namespace tarvok {
namespace {

// Workers of one call; the shared permits bound what all calls sign at once.
constexpr std::size_t kMaxSignWorkers = 5;

// A file that fails outside the pipeline: logged, reported and answered like a failed one.
SignResult failed_file(const SignContext& ctx, const std::string& path, const std::string& why) {
  log::error("tarvok_core::sign", "签名失败: {}: {}", path, why);
  SignStageEvent event;
  event.stage = SignStage::Failed;
  event.error = why;
  // When the report is what threw, the result still tells the page.
  if (auto reported =
          rt::guard_task("签名进度回报异常", [&] { report_sign_progress(ctx, path, event); });
      !reported) {
    log::error("tarvok_core::sign", "{}: {}", path, reported.error().text());
  }
  SignResult failed;
  failed.file = path;
  failed.code = SignFailCode::LocalFail;
  failed.error = why;
  return failed;
}

// The file's task: the pipeline never throws by design, but a throwing progress callback could
// still escape it; the file then fails like any other, and the permit goes back either way.
SignResult guarded_file_task(const std::string& path, const SignContext& ctx) {
  auto done = rt::guard_task("签名任务异常", [&] { return sign_file_task(path, ctx); });
  if (done) return std::move(*done);
  return failed_file(ctx, path, done.error().text());
}

// The call's shared work list: files handed out in list order, results in finish order.
class Batch {
 public:
  Batch(const SignContext& ctx, const std::vector<std::string>& files, rt::FairSemaphore& permits)
      : ctx_(ctx), files_(files), permits_(permits) {}

  // Signs files until none is left. The next file and its permit are taken together, so the
  // files of one call start in list order and one worker at a time waits for a permit.
  void work() {
    for (;;) {
      std::unique_lock dispatch(dispatch_mutex_);
      const std::size_t index = next_;
      if (index == files_.size()) return;
      rt::FairSemaphore::Permit permit = permits_.acquire();
      if (ctx_.writes && ctx_.writes->closed()) {
        log::info("tarvok_core::sign", "程序正在退出，其余文件不再签名");
        next_ = files_.size();
        handed_out_all(files_.size() - index);
        return;
      }
      if (++next_ == files_.size()) handed_out_all();
      dispatch.unlock();
      SignResult result = guarded_file_task(files_[index], ctx_);
      permit.release();
      finish(std::move(result));
    }
  }

  // Every file not handed out yet fails with the reason; for a call that got no worker.
  void fail_rest(const std::string& reason) {
    std::unique_lock dispatch(dispatch_mutex_);
    for (; next_ < files_.size(); ++next_) finish(failed_file(ctx_, files_[next_], reason));
    handed_out_all();
  }

  // The next result in finish order, once every file has been handed out; nullopt at the end.
  std::optional<SignResult> next_result() {
    std::unique_lock lock(results_mutex_);
    changed_.wait(lock,
                  [&] { return (all_handed_out_ && !finished_.empty()) || taken_ == expected_; });
    if (taken_ == expected_) return std::nullopt;
    SignResult result = std::move(finished_.front());
    finished_.pop_front();
    ++taken_;
    return result;
  }

 private:
  void finish(SignResult result) {
    {
      std::lock_guard lock(results_mutex_);
      finished_.push_back(std::move(result));
    }
    changed_.notify_all();
  }

  // `left_out` files will have no result: the program is closing.
  void handed_out_all(std::size_t left_out = 0) {
    {
      std::lock_guard lock(results_mutex_);
      all_handed_out_ = true;
      expected_ -= left_out;
    }
    changed_.notify_all();
  }

  const SignContext& ctx_;
  const std::vector<std::string>& files_;
  rt::FairSemaphore& permits_;
  std::mutex dispatch_mutex_;
  std::size_t next_ = 0;
  std::mutex results_mutex_;
  std::condition_variable changed_;
  std::deque<SignResult> finished_;
  bool all_handed_out_ = false;
  std::size_t expected_ = files_.size();
  std::size_t taken_ = 0;
};

}  // namespace

std::vector<SignResult> run_sign_queue(const SignContext& ctx,
                                       const std::vector<std::string>& files,
                                       rt::FairSemaphore& permits,
                                       const std::function<void(const SignResult&)>& on_result) {
  log::info("tarvok_core::sign", "签名队列: {} 个文件", files.size());
  Batch batch(ctx, files, permits);
  std::vector<std::thread> workers;
  std::optional<std::string> refused;
  while (workers.size() < std::min(files.size(), kMaxSignWorkers)) {
    auto started = ctx.runtime.start_thread([&batch] { batch.work(); });
    if (!started) {
      refused = started.error().text();
      break;
    }
    workers.push_back(std::move(*started));
  }
  if (refused) {
    log::error("tarvok_core::sign", "签名线程启动失败（已启动 {} 个）: {}", workers.size(),
               *refused);
    if (workers.empty()) batch.fail_rest(fmt::format("无法启动签名任务: {}", *refused));
  }
  std::vector<SignResult> results;
  results.reserve(files.size());
  while (auto result = batch.next_result()) {
    if (on_result) on_result(*result);
    results.push_back(std::move(*result));
  }
  for (auto& worker : workers) worker.join();
  return results;
}

}  // namespace tarvok
