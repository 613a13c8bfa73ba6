#pragma once

#include <functional>
#include <memory>

#include "base/log_file.hpp"
#include "platform/checked_folder.hpp"
#include "platform/instance.hpp"

namespace tarvok::platform {

// What the program holds in its data folder follows the folder once it was removed or replaced
// and checked again. The log first, so that what is said from then on is written where the user
// finds it; then the instance lock and socket. While another program holds the folder's lock,
// each later use of the folder (each read and save of the settings) tries again, so the lock
// comes back as soon as that program ends. `listening` runs once the socket moved, to have it
// answered. `log` may be null; `instance` must outlive the folder's use.
void follow_data_folder(CheckedFolder& folder, InstanceOwner& instance,
                        std::shared_ptr<log::FileLogger> log, std::function<void()> listening);

}  // namespace tarvok::platform
