#include "commands/account.hpp"

#include "base/log.hpp"
#include "runtime/channel.hpp"
#include "service/network_mode.hpp"
#include "service/upload.hpp"

namespace tarvok::app {
namespace {

// A new archive-upload queue for the account, running until its last sender is gone.
std::shared_ptr<const UploadQueueHandle> start_upload_queue(
    AppState& state, std::shared_ptr<const ApiContext> context) {
  auto tracker = std::make_shared<UploadTracker>();
  auto [sender, receiver] = rt::make_channel<QueuedUpload>();
  auto started =
      state.background.spawn([&tasks = state.background, context = std::move(context),
                              receiver = std::make_shared<UploadReceiver>(std::move(receiver))] {
        run_upload_queue(std::move(*receiver), context, tasks);
      });
  if (!started) {
    // Nobody would take the uploads: each comes back at once, and is logged and dropped.
    log::error("tarvok_gui_lib", "无法启动存档上传队列: {}", started.error().text());
    sender.close();
  }
  return std::make_shared<const UploadQueueHandle>(UploadQueueHandle{tracker, std::move(sender)});
}

}  // namespace

Result<std::string> api_base_url(AppState& state, std::string_view network) {
  return tarvok::api_base_url(network, [&state]() -> std::optional<Links> {
    auto config = state.remote_config.read();
    if (!*config) return std::nullopt;
    return (*config)->links;
  });
}

std::shared_ptr<const ApiContext> new_account_context(const AppState& state,
                                                      std::string_view base_url,
                                                      std::string account_key) {
  return std::make_shared<const ApiContext>(
      make_api_context(base_url, std::move(account_key), std::make_shared<const net::HttpClient>(),
                       state.runtime, state.service_limits));
}

Status set_account(AppState& state, const std::string& account_key, std::string_view network,
                   const std::function<void()>& before_waiting) {
  TRY_ASSIGN(const std::string base_url, api_base_url(state, network));
  const bool key_changed = *state.account_key.read() != account_key;
  if (key_changed) state.cached_password.take();

  auto context = new_account_context(state, base_url, account_key);
  const bool keep_queue = !key_changed && state.upload_queue.get() != nullptr;
  if (!keep_queue) state.upload_queue.exchange(start_upload_queue(state, context));

  {
    auto slot = state.api_context.write(before_waiting);
    *slot = std::move(context);
    // A password check for the previous account that held the slot until now may have cached
    // its password after the first emptying; it must not outlive the switch.
    if (key_changed) state.cached_password.take();
  }
  *state.account_key.write() = account_key;
  log::info("tarvok_gui_lib", "账户已设置 (network={})", network);
  return {};
}

Result<UserInfo> probe_account(AppState& state, const std::string& account_key,
                               std::string_view network) {
  TRY_ASSIGN(const std::string base_url, api_base_url(state, network));
  const auto context = new_account_context(state, base_url, account_key);
  return fetch_user_info(*context);
}

void clear_account(AppState& state) {
  state.api_context.write()->reset();
  state.account_key.write()->clear();
  state.cached_password.take();
}

}  // namespace tarvok::app
