#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarvok::platform {
namespace {

constexpr std::string_view kLogTarget = "tarvok_core::platform";
constexpr std::uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folder's name made, removed or renamed over, and the parent itself going.
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// The two watches of one folder as last checked.
struct Watches {
  explicit Watches(int queue) : inotify(queue) {}

  int inotify;
  int folder = -1;
  int parent = -1;
  std::string name;
  std::string last_failure;

  // A problem of the watch, said once until it changes.
  void say(const std::string& text) {
    if (text == last_failure) return;
    last_failure = text;
    log::warn(kLogTarget, "{}", text);
  }

  // On the folder through its descriptor, so a name swapped meanwhile is never watched as it;
  // the parent by name, since the folder is checked again by name. A watch asked again for the
  // same folder is the one it had.
  void arm(const PrivateFolder& now) {
    name = now.shown.filename().string();
    replace(folder, ::inotify_add_watch(inotify, now.pinned.c_str(), kFolderEvents), now.shown);
    const std::filesystem::path parent =
        now.shown.parent_path().empty() ? std::filesystem::path(".") : now.shown.parent_path();
    replace(this->parent, ::inotify_add_watch(inotify, parent.c_str(), kParentEvents), parent);
  }

  void replace(int& held, int added, const std::filesystem::path& shown) {
    if (added < 0) {
      say(fmt::format("无法监视目录 {}，它被删除或改名时要到下次使用才会发现: {}", shown.string(),
                      os_error_text(errno)));
    }
    if (held >= 0 && held != added) (void)::inotify_rm_watch(inotify, held);
    held = added;
  }

  // Whether one event may mean the folder went or its name leads elsewhere now.
  bool concerns_folder(int wd, std::uint32_t mask, std::string_view event_name) const {
    if (mask & IN_Q_OVERFLOW) return true;
    if (wd == folder) return true;
    if (wd != parent) return false;
    return (mask & kSelfGone) != 0 || event_name == name;
  }
};

enum class Woken { Stop, Events };

Woken wait(int inotify, int stop) {
  std::array<pollfd, 2> ready{{{inotify, POLLIN, 0}, {stop, POLLIN, 0}}};
  for (;;) {
    if (::poll(ready.data(), ready.size(), -1) >= 0) break;
    if (errno != EINTR) return Woken::Stop;  // cannot wait at all: the next use still checks
  }
  return (ready[1].revents != 0) ? Woken::Stop : Woken::Events;
}

// Reads what is queued; true when any of it concerns the folder.
bool read_events(const Watches& watches) {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  bool concerned = false;
  for (;;) {
    const ssize_t got = ::read(watches.inotify, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return concerned;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      // The name is padded with NULs to the length given.
      const char* name = buffer.data() + at + sizeof event;
      concerned = watches.concerns_folder(event.wd, event.mask,
                                          std::string_view(name, ::strnlen(name, event.len))) ||
                  concerned;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void watch(CheckedFolder& folder, int inotify, int stop) {
  Watches watches(inotify);
  for (;;) {
    const PrivateFolder armed_on = folder.current();
    watches.arm(armed_on);
    // Checked again, by the same function as every use: what went between the last look and
    // the watch's arming is met here.
    if (Result<std::filesystem::path> reached = folder.reach(); !reached) {
      watches.say(reached.error().text());
    }
    if (folder.current().pinned != armed_on.pinned) continue;  // watch the folder now in use
    for (;;) {
      if (wait(inotify, stop) == Woken::Stop) return;
      if (read_events(watches)) break;
    }
  }
}

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(std::shared_ptr<CheckedFolder> folder,
                                                        const rt::StartThread& start_thread) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return fail(os_error("无法监视数据目录", errno));
  UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop.get() < 0) return fail(os_error("无法监视数据目录", errno));
  const int stop_fd = stop.get();
  Result<std::thread> thread = start_thread(
      [folder = std::move(folder), inotify = std::make_shared<UniqueFd>(std::move(inotify)),
       stop_fd] { watch(*folder, inotify->get(), stop_fd); });
  if (!thread) return fail(std::move(thread.error()).context("无法监视数据目录"));
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(stop), std::move(*thread)));
}

FolderWatch::FolderWatch(UniqueFd stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

FolderWatch::~FolderWatch() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarvok::platform
