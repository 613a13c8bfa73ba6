/*
 * Turns finished time-stamp requests into new smoothed per-server speeds and persists the
 * re-sorted table. update_server_speeds folds the attempts per name, applies next_speed under
 * speeds_mutex, sorts, and copies the table; only then does it call store_speeds, so storing
 * happens outside the lock. store_speeds uses an installed persist hook and falls back to writing
 * the settings file.
 */
#include "timestamp/speeds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/log.hpp"

namespace tarvok::timestamp {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kFailureFloorMs = 2000.0;

struct Folded {
  bool ok = false;
  double ms = kInfinity;
};

// A server that succeeded at least once counts as a success with its fastest time; otherwise
// as a failure with the time of its last failed attempt.
std::map<std::string, Folded> fold_attempts(const std::vector<TimestampAttempt>& attempts) {
  std::map<std::string, Folded> folded;
  for (const TimestampAttempt& a : attempts) {
    Folded& f = folded[a.name];
    if (a.ok) {
      // The first success replaces any earlier failure time, and because the else branch needs
      // !f.ok, a later failure cannot overwrite it.
      if (!f.ok) f = Folded{true, kInfinity};
      // A NaN success time is skipped; if every success is NaN, ms stays infinite.
      if (!std::isnan(a.elapsed_ms)) f.ms = std::min(f.ms, a.elapsed_ms);
    } else if (!f.ok) {
      f.ms = a.elapsed_ms;
    }
  }
  return folded;
}

void store_speeds(TimestampState& state, const std::vector<ServerSpeed>& servers) {
  nlohmann::json array = persisted_servers_json(servers);
  log::debug(kLogTarget, "时间戳速度更新: {}", describe_speeds(servers, ", "));

  std::shared_ptr<const SpeedPersistHook> hook;
  {
    std::lock_guard lock(state.persist_hook_mutex);
    // The hook pointer is copied under its own lock and called after the lock is released. A
    // concurrent install_persist_hook therefore does not wait for the write, and the shared_ptr
    // keeps the hook alive during the call.
    hook = state.persist_hook;
  }
  if (hook) {
    log::debug(kLogTarget, "时间戳速度写入 config.json（GUI store）");
    (*hook)(array);
  } else {
    log::debug(kLogTarget, "时间戳速度写入 config.json（{}）",
               platform::shown_name(state.settings.path()).string());
    write_timestamp_servers_file(state.settings, array);
  }
}

}  // namespace

double next_speed(double old_ms, double sample_ms, bool ok) {
  if (ok) {
    // Example: old 1000 and sample 400 gives 1000 > 800, so the value resets to 400; old 500 and
    // sample 400 gives 0.3·400 + 0.7·500 = 470.
    if (!std::isfinite(old_ms) || old_ms > 2.0 * sample_ms) return sample_ms;
    return 0.3 * sample_ms + 0.7 * old_ms;
  }
  if (!std::isfinite(old_ms)) return kFailureFloorMs;
  // A failure doubles the value, with a floor of 2000 ms: old 300 → 2000, old 1500 → 3000,
  // unmeasured → 2000.
  return std::max(2.0 * old_ms, kFailureFloorMs);
}

void update_server_speeds(const std::vector<TimestampAttempt>& attempts, TimestampState& state,
                          bool probe) {
  // No attempts means no change to the table and no write.
  if (attempts.empty()) return;
  std::map<std::string, Folded> folded = fold_attempts(attempts);
  std::uint64_t now = get_unix_time(state.runtime);

  std::vector<ServerSpeed> copy;
  {
    std::lock_guard lock(state.speeds_mutex);
    SpeedTable& table = state.speeds;
    if (probe) table.force_probe = false;
    for (const auto& [server, f] : folded) {
      // clang before 16 cannot capture a structured binding in a lambda.
      const std::string& name = server;
      auto it = std::find_if(table.servers.begin(), table.servers.end(),
                             [&](const ServerSpeed& s) { return s.name == name; });
      // Names not in the table are dropped; this never adds servers to the table.
      if (it == table.servers.end()) continue;
      double old_ms = it->ewma_ms;
      it->ewma_ms = next_speed(old_ms, f.ms, f.ok);
      if (f.ok && probe) it->updated_at = now;
      if (log::enabled(log::Level::Debug, kLogTarget)) {
        std::string speed = std::isfinite(old_ms) ? format_server_speed(old_ms) + "→" +
                                                        format_server_speed(it->ewma_ms)
                                                  : format_server_speed(it->ewma_ms);
        log::debug(kLogTarget, "时间戳统计: {} {}（本次 {:.1f}ms，ewma {}，updated_at {}）", name,
                   f.ok ? "成功" : "失败", f.ms, speed, it->updated_at);
      }
    }
    sort_by_speed(table.servers);
    log::debug(kLogTarget, "时间戳首选顺序: {}", describe_speeds(table.servers, " > "));
    copy = table.servers;
  }
  // Stored from the copy after the lock is released, which keeps file I/O outside speeds_mutex.
  store_speeds(state, copy);
}

}  // namespace tarvok::timestamp
