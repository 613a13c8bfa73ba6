/*
 * Adds every command group to the dispatcher, one register call each.
 */
#include "app/commands.hpp"

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/registration.hpp"
#include "update/update_commands.hpp"

namespace tarvok::app {

void register_commands(Dispatcher& dispatcher, const CommandSettings& settings) {
  register_app_commands(dispatcher);
  register_account_commands(dispatcher);
  register_password_commands(dispatcher);
  register_software_commands(dispatcher);
  register_sign_commands(dispatcher);
  register_review_upload_command(dispatcher);
  // Only the init and update groups take their part of the settings. Dispatcher::add throws on a
  // repeated name, so the groups must register disjoint names.
  init::register_init_commands(dispatcher, settings.init);
  update::register_update_commands(dispatcher, settings.update);
  register_installer_commands(dispatcher);
}

}  // namespace tarvok::app
