/*
 * Decides when the speed table needs a new background probe, and limits how often a probe may
 * start.
 */
#include "timestamp/stale.hpp"

#include <chrono>
#include <cmath>

namespace tarvok::timestamp {

namespace {

// Because the test is age < 604801, an age of exactly 604800 s, which is seven days, still counts
// as fresh.
constexpr std::uint64_t kFreshSeconds = 604801;  // up to seven days
constexpr double kFastMs = 2000.0;
constexpr std::size_t kEnough = 2;
constexpr std::chrono::seconds kProbeCoolDown{60};

}  // namespace

bool is_speed_data_stale(const SpeedTable& table, std::uint64_t now_unix) {
  std::size_t fresh = 0;
  std::size_t fast = 0;
  for (const ServerSpeed& s : table.servers) {
    // Unmeasured servers count toward neither total.
    if (!std::isfinite(s.ewma_ms)) continue;
    // An updated_at in the future gives age 0 and counts as fresh.
    std::uint64_t age = now_unix > s.updated_at ? now_unix - s.updated_at : 0;
    if (s.updated_at != 0 && age < kFreshSeconds) ++fresh;
    if (s.ewma_ms < kFastMs) ++fast;
  }
  return fresh < kEnough || fast < kEnough || table.force_probe;
}

bool claim_probe_start(SpeedTable& table, rt::SteadyTime now, std::uint64_t now_unix) {
  if (!is_speed_data_stale(table, now_unix)) return false;
  if (table.last_probe_at) {
    // Whole seconds; a start recorded after `now` was taken counts as none elapsed.
    auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *table.last_probe_at);
    // duration_cast truncates, so 59.9 s counts as 59 and still blocks a new probe.
    if (since < kProbeCoolDown) return false;
  }
  table.last_probe_at = now;
  return true;
}

}  // namespace tarvok::timestamp
