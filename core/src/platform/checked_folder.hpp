#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace tarvok::platform {

// A private folder as checked: opened once, without following a link, and checked on that
// descriptor, which stays open for the life of the process. Everything in it is opened through
// `pinned` (the descriptor's /proc/self/fd path, so a folder that someone swaps in under the
// same name afterwards is never used); `shown` is its name for messages and other programs.
struct PrivateFolder {
  std::filesystem::path shown;
  std::filesystem::path pinned;
};

// Creates the folder owner-only (0700) when missing and narrows it when wider; refused when it
// is a symbolic link, not a folder or not owned by us. Its parent must exist. `dir` may lie in a
// checked folder's pinned path; `shown` is then its name under that folder's shown name. Without
// /proc nothing can be opened through a descriptor: that is refused here, once, and said so.
Result<PrivateFolder> private_folder(const std::filesystem::path& dir);

// The name the user knows for `path`: a path through a checked folder's descriptor is given back
// under the folder's checked name; any other path as it is. Every text a user reads names paths
// through this.
std::filesystem::path shown_name(const std::filesystem::path& path);

// A checked folder its users keep writing in while the program runs. When the folder was removed
// or its name now leads elsewhere (a user resetting the program, a cleaner, a restore), it is
// checked again by name the way it was at first and used from then on; when that check refuses,
// its reason is the answer.
class CheckedFolder {
 public:
  using Check = std::function<Result<PrivateFolder>()>;

  static Result<std::shared_ptr<CheckedFolder>> open(Check check);

  const std::filesystem::path& shown() const { return shown_; }
  // The folder as last checked, without looking again.
  PrivateFolder current();
  // The folder to open files in, through its descriptor.
  Result<std::filesystem::path> reach();
  // Called with the folder each time it was checked again, and at each reach after that until it
  // answers true: what the program holds in the folder follows it there, and what could not
  // follow yet (a lock another program holds) is tried again each time the folder is used.
  // Called outside the folder's lock by the thread that reached it, one call at a time; it must
  // not reach the folder itself.
  void on_checked_again(std::function<bool(const PrivateFolder&)> moved);

 private:
  CheckedFolder(Check check, PrivateFolder folder);

  const Check check_;
  const std::filesystem::path shown_;
  std::mutex mutex_;
  PrivateFolder current_;
  std::function<bool(const PrivateFolder&)> moved_;
  // Checked again and not yet followed there; `checks_` counts the checks again.
  bool unsettled_ = false;
  std::uint64_t checks_ = 0;
  std::mutex following_;  // one call of `moved_` at a time
};

// "用户 name（uid N）", or the number alone when the system knows no such user.
std::string user_text(uid_t uid);

}  // namespace tarvok::platform
