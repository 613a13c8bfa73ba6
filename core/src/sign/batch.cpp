/*
 * Spawns one task per file in a TaskGroup. Each task blocks for a permit and holds it until
 * sign_file_task returns. The loop below drains every task, so ctx and permits, captured by
 * reference, outlive all of them.
 */
#include "sign/batch.hpp"

#include "base/log.hpp"
#include "runtime/task_group.hpp"
#include "sign/pipeline.hpp"

namespace tarvok {

std::vector<SignResult> sign_files(const SignContext& ctx, const std::vector<std::string>& files,
                                   rt::FairSemaphore& permits,
                                   const std::function<void(const SignResult&)>& on_result) {
  log::info("tarvok_core::sign", "签名队列: {} 个文件", files.size());
  rt::TaskGroup<SignResult> group;
  for (const std::string& file : files) {
    // file is copied into the task; only ctx and permits are borrowed.
    group.spawn([&ctx, &permits, file] {
      rt::FairSemaphore::Permit permit = permits.acquire();
      return sign_file_task(file, ctx);
    });
  }
  std::vector<SignResult> results;
  results.reserve(files.size());
  while (auto result = group.next()) {
    // on_result may be empty, and it sees each result before it is stored.
    if (on_result) on_result(*result);
    results.push_back(std::move(*result));
  }
  return results;
}

}  // namespace tarvok
