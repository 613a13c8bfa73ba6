#pragma once

// One running program per data folder. The first start holds a lock on a file in the folder and
// listens on a socket only its user can reach (in the private data folder, or in
// $XDG_RUNTIME_DIR when that path is too long for a socket); a later start asks it to show its
// window and ends. A program that is ending answers so, and the later start waits for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/checked_folder.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::platform {

inline constexpr const char* kInstanceLockName = "tarvok.lock";
inline constexpr const char* kInstanceSocketName = "tarvok.sock";

struct ClaimLimits {
  // Connecting to the running program and its answer, together.
  std::chrono::milliseconds hand_over = std::chrono::seconds(5);
  // How long a start waits for a program that answered that it is ending.
  std::chrono::milliseconds ending = std::chrono::seconds(60);
};

// The running program's hold on its data folder, for as long as it lives or until release().
class InstanceOwner {
 public:
  // Takes both descriptors; the listener may be -1. `socket_path` is removed on release.
  InstanceOwner(int lock, int listener, std::filesystem::path socket_path,
                std::vector<std::string> warnings);
  InstanceOwner(const InstanceOwner&) = delete;
  InstanceOwner& operator=(const InstanceOwner&) = delete;
  ~InstanceOwner();

  // Readable when a later start is waiting; -1 when no socket could be opened.
  int listener() const { return listener_.get(); }
  // Takes one waiting start of this user, calls `activate` and answers it. Never blocks.
  void answer(const std::function<void()>& activate) const;
  // Answers every later start that the program is starting, until started() or release();
  // blocks, so it runs on a thread of its own until the window's loop answers.
  void answer_starting() const;
  // The window's loop answers from now on: ends answer_starting().
  void started();
  // Answers every later start that the program is ending, until release(); blocks, so it runs
  // on a thread of its own once the window's loop has ended.
  void answer_ending() const;
  // Gives up the folder: stops answering, removes the socket and drops the lock, so that a new
  // start (an installer's restart) takes the folder at once. Safe from any thread, once or more.
  void release();
  // Takes the folder back after release(), when the installer it was let go for could not be
  // started; the error when another program took it meanwhile.
  Status retake(const PrivateFolder& data_dir);
  // Moves the lock and the socket to the data folder now in use, once the one they were taken
  // in was removed or replaced; the old ones are dropped. Never waits: a folder another program
  // holds already is its own, and stays so (the error). Nothing after release().
  Status follow(const PrivateFolder& data_dir);
  // What went wrong while claiming (no socket): written before any log existed, for the log.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  mutable std::mutex mutex_;  // over the descriptors once answer_ending runs beside release
  bool released_ = false;
  bool started_ = false;
  // Answers with `text` until released, or until started when `while_starting`.
  void answer_all(std::string_view text, bool while_starting) const;
  // Holds what `fresh` took in place of its own; `mutex_` held.
  void take_from(InstanceOwner& fresh);
  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
  std::vector<std::string> warnings_;
};

// The socket of a data folder: "tarvok.sock" in it, or, when that path does not fit a socket
// address, a name from a hash of the folder's path in $XDG_RUNTIME_DIR (when that folder is the
// user's own and private); nothing when neither is possible.
std::optional<std::filesystem::path> instance_socket_path(const std::filesystem::path& data_dir);

// The owner when no other program holds the folder (after waiting for one that is ending); null
// when the running one took over (it was asked to show its window); the error when it holds the
// folder but could not be asked in time (a held folder without a socket counts as not answering
// once the hand-over limit is up), or when no lock can be had on the folder at all. The folder
// must have passed private_data_dir(). A start that fails or hands over writes nothing.
// `waiting` is called between the tries while the running program is ending, so that the user
// can be told why nothing opens yet.
Result<std::unique_ptr<InstanceOwner>> claim_data_folder(
    const PrivateFolder& data_dir, const ClaimLimits& limits = {},
    const std::function<void()>& waiting = nullptr);
// The owner when no other program holds the folder's lock, null when one does; never asks or
// waits for it.
Result<std::unique_ptr<InstanceOwner>> claim_free_folder(const PrivateFolder& data_dir);
// A folder known by its name alone (one the caller made for itself).
inline Result<std::unique_ptr<InstanceOwner>> claim_data_folder(
    const std::filesystem::path& data_dir, const ClaimLimits& limits = {},
    const std::function<void()>& waiting = nullptr) {
  return claim_data_folder(PrivateFolder{data_dir, data_dir}, limits, waiting);
}

// Removes the temporary copies `<name>.<pid>.tmp` and `<name>.<pid>.store.tmp` that killed
// programs left beside the settings file; only for the folder's owner. Returns how many.
std::size_t remove_stale_copies(const std::filesystem::path& settings_file);

}  // namespace tarvok::platform
