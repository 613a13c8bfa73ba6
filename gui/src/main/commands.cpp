/*
 * Registers each command group on the dispatcher in a fixed sequence; only the init and update
 * groups take settings, so tools and tests can redirect just those two.
 */
#include "main/commands.hpp"

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/registration.hpp"
#include "update/update_commands.hpp"

namespace tarvok::main {

void register_commands(app::Dispatcher& dispatcher, const CommandSettings& settings) {
  app::register_app_commands(dispatcher);
  app::register_account_commands(dispatcher);
  app::register_password_commands(dispatcher);
  app::register_software_commands(dispatcher);
  app::register_sign_commands(dispatcher);
  app::register_review_upload_command(dispatcher);
  // Settings pass through unchanged from the caller's CommandSettings.
  init::register_init_commands(dispatcher, settings.init);
  update::register_update_commands(dispatcher, settings.update);
  app::register_installer_commands(dispatcher);
}

}  // namespace tarvok::main
