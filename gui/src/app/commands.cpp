#include "app/commands.hpp"

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/registration.hpp"

namespace tarvok::app {

void register_commands(Dispatcher& dispatcher) {
  register_app_commands(dispatcher);
  register_account_commands(dispatcher);
  register_password_commands(dispatcher);
  register_software_commands(dispatcher);
  register_sign_commands(dispatcher);
  register_review_upload_command(dispatcher);
}

}  // namespace tarvok::app
