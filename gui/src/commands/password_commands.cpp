/*
 * Commands for the sign password: the status, the check and the new password go to the service
 * under the active account, and a password that passes the check or is newly set is cached with
 * the runtime's time so the page can fetch it later.
 */
#include "app/dispatcher.hpp"
#include "commands/account.hpp"
#include "commands/registration.hpp"
#include "service/password.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// Cached while the account slot is still read-locked (slot first, then the cache), so a
// switch to another account that waits for this call empties the cache after it.
void cache_password(AppState& state, const std::string& password) {
  // exchange replaces any earlier entry; the stored time lets usable_password judge the entry
  // against the current time.
  state.cached_password.exchange(CachedPassword{password, state.runtime.now()});
}

Result<Json> get_pwd_status(CommandContext& c) {
  return with_account<Json>(c.state, [](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(std::string status, fetch_password_status(api));
    return status;
  });
}

Result<Json> verify_password(CommandContext& c) {
  TRY_ASSIGN(const std::string password, c.args.text("password"));
  return with_account<Json>(c.state, [&](const ApiContext& api) -> Result<Json> {
    // Cached only after the service accepts the password; a failure returns before the cache is
    // touched.
    TRY(verify_sign_password(api, password));
    cache_password(c.state, password);
    return true;
  });
}

Result<Json> set_sign_password(CommandContext& c) {
  TRY_ASSIGN(const std::string password, c.args.text("password"));
  return with_account<Json>(c.state, [&](const ApiContext& api) -> Result<Json> {
    TRY(send_new_sign_password(api, password));
    cache_password(c.state, password);
    return nullptr;
  });
}

Result<Json> get_cached_password(CommandContext& c) {
  // Null when nothing is cached or usable_password rejects the entry at the current time.
  const auto password = usable_password(c.state.cached_password.get(), c.state.runtime.now());
  if (!password) return nullptr;
  return *password;
}

}  // namespace

void register_password_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_pwd_status", get_pwd_status);
  dispatcher.add("verify_password", verify_password);
  dispatcher.add("set_sign_password", set_sign_password);
  dispatcher.add("get_cached_password", get_cached_password);
}

}  // namespace tarvok::app
