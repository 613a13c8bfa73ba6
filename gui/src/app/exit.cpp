#include "app/exit.hpp"

namespace tarvok::app {

void exit_application(shell::Shell& shell) {
  shell.request_exit(kExitStatus);
}

}  // namespace tarvok::app
