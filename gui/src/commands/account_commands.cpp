/*
 * Registers the page's account commands: each reads its arguments from the command context, calls
 * the account functions and turns their result into JSON, with null for the commands that answer
 * nothing.
 */
#include "app/dispatcher.hpp"
#include "commands/account.hpp"
#include "commands/registration.hpp"
#include "service/models.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> set_account_command(CommandContext& c) {
  TRY_ASSIGN(const std::string key, c.args.text("accountKey"));
  TRY_ASSIGN(const std::string network, c.args.text("network"));
  // A switch can wait long for the previous account's requests; the page says so meanwhile.
  TRY(set_account(c.state, key, network, [&] {
    // Sent only when set_account has to wait for the old account's requests, naming the key and
    // network being switched to.
    c.shell.emit(std::string(kAccountSwitchWaitingEvent),
                 Json{{"accountKey", key}, {"network", network}});
  }));
  return nullptr;
}

Result<Json> probe_account_command(CommandContext& c) {
  TRY_ASSIGN(const std::string key, c.args.text("accountKey"));
  TRY_ASSIGN(const std::string network, c.args.text("network"));
  // The probe's context is dropped afterwards, so the active account stays as it was.
  TRY_ASSIGN(const UserInfo user, probe_account(c.state, key, network));
  return user_info_json(user);
}

Result<Json> clear_account_command(CommandContext& c) {
  clear_account(c.state);
  return nullptr;
}

Result<Json> get_user_info(CommandContext& c) {
  // Fails with the no-account text, without any request, when no account is set; the slot stays
  // read-locked for the fetch, so a switch waits for it.
  return with_account<Json>(c.state, [](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const UserInfo user, fetch_user_info(api));
    return user_info_json(user);
  });
}

Result<Json> update_user_name_command(CommandContext& c) {
  TRY_ASSIGN(const std::string name, c.args.text("name"));
  // with_account runs the work before it returns, so the captured name outlives every use.
  return with_account<Json>(c.state, [&name](const ApiContext& api) -> Result<Json> {
    TRY(update_user_name(api, name));
    return nullptr;
  });
}

Result<Json> get_my_certs(CommandContext& c) {
  return with_account<Json>(c.state, [](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const std::vector<Cert> certs, fetch_my_certs(api));
    Json out = Json::array();
    for (const Cert& cert : certs) out.push_back(cert_json(cert));
    return out;
  });
}

}  // namespace

void register_account_commands(Dispatcher& dispatcher) {
  dispatcher.add("set_account", set_account_command);
  dispatcher.add("probe_account", probe_account_command);
  dispatcher.add("clear_account", clear_account_command);
  dispatcher.add("get_user_info", get_user_info);
  dispatcher.add("update_user_name", update_user_name_command);
  dispatcher.add("get_my_certs", get_my_certs);
}

}  // namespace tarvok::app
