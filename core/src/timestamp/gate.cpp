#include "timestamp/gate.hpp"

#include "base/log.hpp"
#include "timestamp/probe.hpp"
#include "timestamp/stale.hpp"

namespace tarvok::timestamp {

void spawn_background_probe(std::shared_ptr<TimestampState> state, rt::BackgroundTasks& tasks) {
  // A probe that cannot start now is tried again with the next stale check, a minute on at most.
  if (auto started = tasks.spawn([state = std::move(state)] { probe_all_servers(*state); });
      !started) {
    log::warn(kLogTarget, "无法启动后台时间戳探测: {}", started.error().text());
  }
}

bool probe_if_stale(const std::shared_ptr<TimestampState>& state, rt::BackgroundTasks& tasks) {
  rt::SteadyTime now = state->runtime.now();
  bool start = false;
  {
    std::lock_guard lock(state->speeds_mutex);
    start = claim_probe_start(state->speeds, now, get_unix_time(state->runtime));
  }
  if (!start) return false;
  log::debug(kLogTarget, "时间戳速度数据陈旧，开始后台探测全部服务器");
  spawn_background_probe(state, tasks);
  return true;
}

}  // namespace tarvok::timestamp
