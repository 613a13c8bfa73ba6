#pragma once

namespace tarvok::app {

class Dispatcher;

// Registers every command built so far. Each group of commands lives in its own file with its
// own register function, added here with one line.
void register_commands(Dispatcher& dispatcher);

}  // namespace tarvok::app
