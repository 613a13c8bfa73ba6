/*
 * Ends the application. exit_application asks the shell's loop to stop; end_process lets started
 * file writes finish, flushes the settings stores and logs, then ends the process.
 */
#include "app/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "shell/settings_store.hpp"

namespace tarvok::app {

void exit_application(shell::Shell& shell) {
  shell.request_exit(kExitStatus);
}

void end_process(AppState& state, int status) {
  const std::shared_ptr<EntryGate>& writes = state.sign_runs.writes();
  if (const std::size_t writing = writes->inside(); writing > 0) {
    log::info("tarvok_gui_lib", "等待 {} 个正在写入的文件完成后退出", writing);
  }
  // Closing the gate first stops any new write from beginning; the wait covers only writes already
  // inside.
  writes->close_and_wait();
  shell::SettingsStore::flush_all();
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers, so every flush must come before it.
  std::_Exit(status);
}

}  // namespace tarvok::app
