#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvok::platform {

// Starts a program found on PATH with an argument vector (never through a shell), in a session
// of its own, with its standard streams on /dev/null, and does not wait for it. The failure
// reads "启动 {program} 失败: {system text}".
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Starts the program open on `image` (a descriptor of the file, checked by the caller) with
// `name` as its argv[0], like spawn_detached: what runs is the file behind the descriptor, even
// when another file has taken its name meanwhile. The failure reads "启动 {name} 失败: {text}".
Result<pid_t> spawn_detached_image(int image, const std::string& name,
                                   const std::vector<std::string>& args);

// Waits for a child started above, so it does not linger as a zombie.
void reap_child(pid_t pid);

// The child's exit status (128 + the signal for one killed) when it ends within `limit`; empty
// while it still runs (then it is still to be reaped) or when it cannot be waited for.
std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tarvok::platform
