#pragma once

#include <memory>
#include <thread>

#include "base/error.hpp"
#include "platform/checked_folder.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::platform {

// Checks a checked folder again the moment it is removed or renamed, or its parent is, rather
// than at its next use: what the program holds in it (its log, its lock and socket) has followed
// to the folder now in use before a later start looks for it there or a line of the log is lost
// in a folder that went. A change further up the path is still met at the folder's next use.
class FolderWatch {
 public:
  // Watches on a thread of its own until the watch is destroyed. Fails when the system gives no
  // notification queue or no thread; a watch it refuses later (its limit reached) is logged.
  static Result<std::unique_ptr<FolderWatch>> start(std::shared_ptr<CheckedFolder> folder,
                                                    const rt::StartThread& start_thread);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

 private:
  FolderWatch(UniqueFd stop, std::thread thread);

  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace tarvok::platform
