/*
 * Holds the state shared by all commands, and allows only one such state per process. The
 * constructor counts live instances atomically. The destructor lets the upload queue go and waits
 * for background work before the count drops. It also holds helpers for password expiry and for
 * reaping child processes in the background.
 */
#include "app/app_state.hpp"

#include <stdexcept>

#include "base/log.hpp"
#include "platform/launch.hpp"

namespace tarvok::app {
namespace {

std::atomic<int> live_states{0};

}  // namespace

std::optional<std::string> usable_password(const std::optional<CachedPassword>& cached,
                                           rt::SteadyTime now) {
  if (!cached) return std::nullopt;
  // duration_cast drops the fraction, so 299.9 s counts as 299 and the password is still handed
  // out; from 300 s on, nothing is.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - cached->at);
  if (elapsed >= kCachedPasswordLifetime) return std::nullopt;
  return cached->text;
}

void reap_in_background(AppState& state, pid_t pid) {
  if (auto started = state.background.spawn([pid] { platform::reap_child(pid); }); !started) {
    log::warn("tarvok_gui_lib", "无法启动子进程 {} 的回收任务: {}", pid, started.error().text());
  }
}

AppState::AppState(AppStateParts parts)
    : timestamp_state(std::move(parts.timestamp_state)),
      sign_permits(std::make_shared<rt::FairSemaphore>(kSignPermits)),
      exit_after_uploads(std::make_shared<std::atomic<bool>>(false)),
      http(std::move(parts.http)),
      runtime(std::move(parts.runtime)),
      service_limits(parts.service_limits) {
  // fetch_add returns the earlier count, and anything but 0 means a state is alive. A throwing
  // constructor runs no destructor, so the increment is undone here to leave the first state's
  // count intact.
  if (live_states.fetch_add(1) != 0) {
    live_states.fetch_sub(1);
    throw std::logic_error("a second AppState in one process");
  }
}

AppState::~AppState() {
  // An archive-upload queue runs until its last sender is gone.
  upload_queue.take();
  background.wait_idle();
  live_states.fetch_sub(1);
}

}  // namespace tarvok::app
