/*
 * Hooks the folder's re-check so the log moves into the folder now pinned first, then the instance
 * lock follows it. A refused lock is warned about once per folder, and the callback's result
 * reports whether the lock followed. A later success after a refusal is logged, and only then does
 * `listening` run.
 */
#include "platform/folder_follow.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace tarvok::platform {
namespace {

constexpr std::string_view kLogTarget = "tarvok_core::platform";

}  // namespace

void follow_data_folder(CheckedFolder& folder, InstanceOwner& instance,
                        std::shared_ptr<log::FileLogger> log, std::function<void()> listening) {
  // The folder whose lock could not be had yet, said once: every use of it tries again.
  auto refused_in = std::make_shared<std::filesystem::path>();
  folder.on_checked_again([&instance, log = std::move(log), listening = std::move(listening),
                           refused_in](const PrivateFolder& now) {
    if (log) log->move_to(now.pinned / log::kLogFileName);
    if (Status followed = instance.follow(now); !followed) {
      // Warns only when this folder differs from the last refused one, so repeated refusals of one
      // folder stay quiet.
      if (*refused_in != now.pinned) {
        log::warn(kLogTarget,
                  "数据目录 {} 已重新建立，但实例锁没能随之移过去，之后每次使用该目录时重试: {}",
                  now.shown.string(), followed.error().text());
        *refused_in = now.pinned;
      }
      return false;
    }
    // A non-empty path means a refusal was logged. Clearing it lets a later refusal of the same
    // folder be reported again.
    if (!refused_in->empty()) {
      log::info(kLogTarget, "已重新锁定数据目录 {}", now.shown.string());
      refused_in->clear();
    }
    if (listening) listening();
    return true;
  });
}

}  // namespace tarvok::platform
