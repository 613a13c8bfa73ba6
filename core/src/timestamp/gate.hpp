#pragma once

#include <memory>

#include "runtime/background_tasks.hpp"
#include "timestamp/state.hpp"

namespace tarvok::timestamp {

// Starts probe_all_servers detached; nobody waits for it.
void spawn_background_probe(std::shared_ptr<TimestampState> state, rt::BackgroundTasks& tasks);

// Starts a background probe when the stored speeds are stale and none was started by this gate
// in the last 60 seconds. Returns whether it started one.
bool probe_if_stale(const std::shared_ptr<TimestampState>& state, rt::BackgroundTasks& tasks);

}  // namespace tarvok::timestamp
