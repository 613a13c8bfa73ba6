#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "app/guarded.hpp"
#include "app/sign_run_log.hpp"
#include "app/sign_runs.hpp"
#include "base/bytes.hpp"
#include "platform/file_identity.hpp"
#include "runtime/background_tasks.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/runtime.hpp"
#include "service/api.hpp"
#include "service/remote_config.hpp"
#include "service/upload.hpp"
#include "timestamp/state.hpp"

namespace tarvok::net {
class HttpClient;
}

namespace tarvok::app {

inline constexpr std::size_t kSignPermits = 5;
inline constexpr std::chrono::seconds kCachedPasswordLifetime{300};

// A sign password the service accepted, with the moment it was cached (monotonic clock).
struct CachedPassword {
  std::string text;
  rt::SteadyTime at;
};

// The password while it may still be handed out: fewer than 300 whole seconds since it was
// cached.
std::optional<std::string> usable_password(const std::optional<CachedPassword>& cached,
                                           rt::SteadyTime now);

// The installer that a finished download left for installation.
struct DownloadedUpdate {
  std::filesystem::path path;
  std::string version;
  // What the check accepted; the file under `path` is started only while it still matches.
  std::uint64_t size = 0;
  Bytes sha256;
};

// What starting the installer needs from the composition root, which holds the data folder: to
// let the folder go for the installer's restart, and, when the installer could not be started, to
// take it back and show the window, whose page shows the reason. Empty where no folder is held.
struct FolderHandOver {
  std::function<void()> release;
  std::function<void()> stay;
};

class AppState;

// Reaps a child the program started, on a background thread. When no thread can be started the
// child stays unreaped until the program ends, which is logged; nothing else fails.
void reap_in_background(AppState& state, pid_t pid);

struct AppStateParts {
  std::shared_ptr<const net::HttpClient> http;
  std::shared_ptr<timestamp::TimestampState> timestamp_state;
  rt::Runtime runtime = rt::Runtime::real();
  ServiceLimits service_limits = {};
};

// The one state that all commands and background tasks share. Exactly one lives in a process;
// building a second while the first is alive is a bug.
class AppState {
 public:
  explicit AppState(AppStateParts parts);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Filled by a successful init_app only.
  RwGuarded<std::optional<RemoteConfig>> remote_config;
  // Empty exactly when no account is set.
  RwGuarded<std::shared_ptr<const ApiContext>> api_context;
  RwGuarded<std::string> account_key;
  const std::shared_ptr<timestamp::TimestampState> timestamp_state;
  // At most five files are signed at once in the whole application, served in arrival order.
  const std::shared_ptr<rt::FairSemaphore> sign_permits;
  Locked<std::optional<CachedPassword>> cached_password;
  // Once filled it stays filled; it is only replaced.
  Locked<std::shared_ptr<const UploadQueueHandle>> upload_queue;
  // Armed by a close while uploads run; the user coming back (the tray's "open", the window
  // restored or focused, a new sign run) disarms it.
  const std::shared_ptr<std::atomic<bool>> exit_after_uploads;
  SignRuns sign_runs;
  SignRunLog sign_run_log;
  Locked<std::optional<DownloadedUpdate>> downloaded_update;
  // The installer address that the last check_update offered; download_update fetches no other.
  Locked<std::optional<std::string>> offered_update_url;
  std::atomic<bool> update_downloading{false};
  // Set once before the event loop runs.
  FolderHandOver folder_hand_over;
  // What each path that expand_paths reported led to then (regular files only), for the page's
  // life: a sign refuses a path that now leads elsewhere.
  Locked<std::map<std::string, platform::FileIdentity>> chosen_files;

  const std::shared_ptr<const net::HttpClient> http;
  const rt::Runtime runtime;
  // The time limits of every account context's requests.
  const ServiceLimits service_limits;
  // Detached work of the commands, started through the runtime's seam. Declared last so that it
  // ends before the fields it uses.
  rt::BackgroundTasks background{runtime.start_thread};
};

}  // namespace tarvok::app
