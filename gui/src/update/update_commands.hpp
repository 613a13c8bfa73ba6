#pragma once

#include "update/download.hpp"

namespace tarvok::app {
class Dispatcher;
}

namespace tarvok::update {

// check_update, download_update, install_update.
void register_update_commands(app::Dispatcher& dispatcher, UpdateOptions options);

}  // namespace tarvok::update
