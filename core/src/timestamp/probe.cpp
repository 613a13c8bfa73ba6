/*
 * Measures every built-in time-stamp server at once. One fresh request goes to all of them on a
 * single ExchangeSet, outcomes are collected as they finish, and whatever is still running after
 * kProbeLimit is abandoned as timed out. The loop wakes at least every kPollSlice, so the deadline
 * is checked on the runtime's clock rather than inside the transfer wait. All attempts then go to
 * update_server_speeds as one probe update.
 */
#include "timestamp/probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "runtime/task_guard.hpp"
#include "timestamp/exchange_set.hpp"
#include "timestamp/request.hpp"
#include "timestamp/speeds.hpp"

namespace tarvok::timestamp {

namespace {

// Process-wide and atomic, so concurrent probes in this process never build the same seed.
std::atomic<std::uint64_t> g_probe_counter{0};

// How often the probe looks at the runtime's clock while requests are in flight.
constexpr std::chrono::milliseconds kPollSlice{20};

Result<Bytes> build_probe_request(const rt::Runtime& runtime) {
  auto since = runtime.wall_now().time_since_epoch();
  std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Wall time, process id and counter together make each probe's digest differ; a clock before the
  // epoch counts as 0.
  std::string seed =
      fmt::format("{}:{}:{}", nanos < 0 ? 0 : nanos, ::getpid(), g_probe_counter.fetch_add(1));
  return build_timestamp_request(crypto::sha256_digest(as_bytes(seed)), runtime);
}

void note_outcome(std::vector<TimestampAttempt>& attempts, const std::string& name, double elapsed,
                  const Result<Bytes>& outcome) {
  if (outcome) {
    log::debug(kLogTarget, "时间戳探测: {} 成功（{:.1f}ms）", name, elapsed);
  } else {
    log::debug(kLogTarget, "时间戳探测: {} 失败（{:.1f}ms）: {}", name, elapsed,
               outcome.error().text());
  }
  attempts.push_back({name, elapsed, outcome.has_value()});
}

}  // namespace

void probe_all_servers(TimestampState& state) {
  const rt::Runtime& runtime = state.runtime;
  auto request = build_probe_request(runtime);
  if (!request) {
    log::warn(kLogTarget, "生成时间戳探测请求失败: {}", request.error().text());
    return;
  }

  const std::vector<BuiltinServer>& servers = state.builtin;
  std::vector<TimestampAttempt> attempts;
  {
    // Scoped so the set, and any transfer still open, is closed before the speeds are updated.
    ExchangeSet set(*state.http, runtime);
    // One request is shared by all servers, and index i maps each outcome back to servers[i].
    for (std::size_t i = 0; i < servers.size(); ++i) set.start(i, servers[i].address, *request);

    while (!set.empty()) {
      // Every probe started together, so the earliest start bounds them all.
      auto waited = runtime.now() - *set.earliest_start();
      if (waited >= kProbeLimit) {
        // Once 3 s have passed, everything left fails with the same error, each timed now.
        for (const auto& done : set.abandon_rest(Error("探测超时"))) {
          note_outcome(attempts, servers[done.index].name, done.elapsed_ms, done.outcome);
        }
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit - waited);
      auto taken = rt::guard_task("时间戳探测任务失败", [&] {
        // The wait is at most 20 ms and at least 1 ms: with 2990 ms waited, left is 10 ms and the
        // wait is 10 ms; with 500 ms waited, the wait is 20 ms.
        return set.next(std::clamp(left, std::chrono::milliseconds(1), kPollSlice));
      });
      // A throw inside next is logged; that exchange is gone and records no attempt.
      if (!taken) {
        log::warn(kLogTarget, "{}", taken.error().text());
      } else if (auto& done = *taken) {
        note_outcome(attempts, servers[done->index].name, done->elapsed_ms, done->outcome);
      }
    }
  }

  update_server_speeds(attempts, state, true);
  log::debug(kLogTarget, "时间戳探测完成");
}

}  // namespace tarvok::timestamp
