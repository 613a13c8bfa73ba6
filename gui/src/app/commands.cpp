#include "app/commands.hpp"

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"

namespace tarvok::app {

void register_commands(Dispatcher& dispatcher) {
  register_app_commands(dispatcher);
}

}  // namespace tarvok::app
