#pragma once

#include "init/init_app.hpp"
#include "update/download.hpp"

namespace tarvok::app {
class Dispatcher;
}

namespace tarvok::main {

// What the tools and tests point elsewhere; the defaults are the product's.
struct CommandSettings {
  init::InitOptions init;
  update::UpdateOptions update = update::default_update_options();
};

// Registers every command built so far. Each group of commands lives in its own file with its
// own register function, added here with one line.
void register_commands(app::Dispatcher& dispatcher, const CommandSettings& settings = {});

}  // namespace tarvok::main
