#pragma once

#include <chrono>

#include "timestamp/state.hpp"

namespace tarvok::timestamp {

inline constexpr std::chrono::seconds kProbeLimit{3};

// Asks every built-in server at once with one fresh request, each within kProbeLimit on the
// runtime's clock, and feeds the outcomes to the speed table as a probe update.
void probe_all_servers(TimestampState& state);

}  // namespace tarvok::timestamp
