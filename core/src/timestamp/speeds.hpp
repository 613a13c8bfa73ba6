#pragma once

#include <vector>

#include "timestamp/servers.hpp"
#include "timestamp/state.hpp"

namespace tarvok::timestamp {

// The new smoothed value of one server after a success or a failure measured as sample_ms.
double next_speed(double old_ms, double sample_ms, bool ok);

// Learns from finished requests: folds them per server, updates and re-sorts the table, then
// stores the table (through the settings hook when installed, else straight into the file).
// A probe update also stamps successes with the current time and clears force_probe.
void update_server_speeds(const std::vector<TimestampAttempt>& attempts, TimestampState& state,
                          bool probe);

}  // namespace tarvok::timestamp
