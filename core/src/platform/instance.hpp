#pragma once

// One running program per data folder. The first start holds an exclusive lock on a file in the
// folder and listens on a socket named after the folder (a hash of its path, so a test or a demo
// with its own folder never meets the user's program); a later start asks it to show its window
// and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::platform {

inline constexpr const char* kInstanceLockName = "tarvok.lock";

// The running program's hold on its data folder, for as long as it lives.
class InstanceOwner {
 public:
  // Takes both descriptors; the listener may be -1.
  InstanceOwner(int lock, int listener) : lock_(lock), listener_(listener) {}
  InstanceOwner(const InstanceOwner&) = delete;
  InstanceOwner& operator=(const InstanceOwner&) = delete;

  // Readable when a later start is waiting; -1 when no socket could be opened.
  int listener() const { return listener_.get(); }
  // Takes one waiting start of this user, calls `activate` and answers it. Never blocks.
  void answer(const std::function<void()>& activate) const;

 private:
  UniqueFd lock_;
  UniqueFd listener_;
};

// The socket name of a data folder: abstract, from a hash of its absolute path.
std::string instance_socket_name(const std::filesystem::path& data_dir);

// The owner when no other program holds the folder; null when the running one took over (it was
// asked to show its window); the error when it holds the folder but could not be asked. A start
// that fails or hands over writes nothing.
Result<std::unique_ptr<InstanceOwner>> claim_data_folder(const std::filesystem::path& data_dir);

// Removes the temporary copies `<name>.<pid>.tmp` and `<name>.<pid>.store.tmp` that killed
// programs left beside the settings file; only for the folder's owner. Returns how many.
std::size_t remove_stale_copies(const std::filesystem::path& settings_file);

}  // namespace tarvok::platform
