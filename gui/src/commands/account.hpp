#pragma once

// The active account: its request context in the account slot, its key, its archive-upload
// queue, and the rule that service commands need a context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "service/api.hpp"
#include "service/user_info.hpp"

namespace tarvok::app {

inline constexpr std::string_view kNoAccountText = "账户未就绪";
// Emitted when set_account has to wait for requests of the account it replaces.
inline constexpr std::string_view kAccountSwitchWaitingEvent = "account-switch-waiting";

// The base URL of a network mode; the remote configuration is read only for modes other than
// "local".
Result<std::string> api_base_url(AppState& state, std::string_view network);

// A context of its own (a client with the default settings, so every request is bounded by its
// connect time-out and stall abort) that waits between attempts through the state's runtime.
std::shared_ptr<const ApiContext> new_account_context(const AppState& state,
                                                      std::string_view base_url,
                                                      std::string account_key);

// Makes the account the active one; a failure changes nothing. The switch waits for the requests
// that hold the account slot; `before_waiting` runs when it has to.
Status set_account(AppState& state, const std::string& account_key, std::string_view network,
                   const std::function<void()>& before_waiting = {});
// Checks a key with a context that is never stored.
Result<UserInfo> probe_account(AppState& state, const std::string& account_key,
                               std::string_view network);
// Forgets the active account; its archive uploads go on.
void clear_account(AppState& state);

// Runs `work` with the slot's context while the slot stays read-locked, so the account cannot
// be switched under a request; without a context it fails with "账户未就绪" and runs nothing.
template <typename T>
Result<T> with_account(const AppState& state,
                       const std::function<Result<T>(const ApiContext&)>& work) {
  auto slot = state.api_context.read();
  if (!*slot) return fail(std::string(kNoAccountText));
  return work(**slot);
}

}  // namespace tarvok::app
