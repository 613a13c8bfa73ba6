#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

// Stale when fewer than two servers were measured by a probe within the last seven days, fewer
// than two are fast (below 2000 ms), or a probe is forced.
bool is_speed_data_stale(const SpeedTable& table, std::uint64_t now_unix);

// Under the table's lock: whether a background probe should start now. When it should, the
// start is recorded, so stale data start at most one probe per 60 seconds.
bool claim_probe_start(SpeedTable& table, rt::SteadyTime now, std::uint64_t now_unix);

}  // namespace tarvok::timestamp
