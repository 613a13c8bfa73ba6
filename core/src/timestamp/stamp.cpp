/*
 * Obtains one time-stamp token per signature by running one task per request in a TaskGroup and
 * filling the slot of each label as tasks finish. stamp_signatures builds every request first. It
 * then uses stamp_fixed for a named server, or stamp_auto, which races the table's servers and
 * afterwards passes every finished attempt to update_server_speeds. Both paths end in
 * collect_timestamp_tokens, which fails at the first empty slot with the last recorded error.
 */
#include "timestamp/stamp.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "runtime/task_group.hpp"
#include "runtime/task_guard.hpp"
#include "timestamp/client.hpp"
#include "timestamp/race.hpp"
#include "timestamp/request.hpp"
#include "timestamp/speeds.hpp"

namespace tarvok::timestamp {

namespace {

constexpr double kFastMs = 2000.0;
constexpr std::uint64_t kAutoWindow = 2;

// Hands each task's result to on_done as it finishes; a task that died becomes the last error.
template <typename T, typename OnDone>
void take_as_they_finish(rt::TaskGroup<T>& tasks, std::optional<Error>& last_error,
                         OnDone on_done) {
  for (;;) {
    // When retrieving a task's result fails, the error is recorded and the loop goes on to the
    // next task.
    auto taken = rt::guard_task("时间戳任务失败", [&] { return tasks.next(); });
    if (!taken) {
      last_error = std::move(taken.error());
      continue;
    }
    std::optional<T> done = std::move(*taken);
    // An empty optional from next() means no task is left.
    if (!done) return;
    on_done(std::move(*done));
  }
}

// A signature whose task could not be started keeps an empty slot; this is the reason.
void note_refused(Status started, std::optional<Error>& last_error) {
  if (!started) last_error = std::move(started.error()).context("无法启动时间戳任务");
}

// fast is an out parameter: the number of candidates with a finite speed below 2000 ms, counted
// under the same lock as the copy.
std::vector<TimestampCandidate> candidates_of(TimestampState& state, std::size_t& fast) {
  std::vector<TimestampCandidate> out;
  std::lock_guard lock(state.speeds_mutex);
  fast = 0;
  for (const ServerSpeed& s : state.speeds.servers) {
    out.push_back({s.name, s.address, s.ewma_ms});
    if (std::isfinite(s.ewma_ms) && s.ewma_ms < kFastMs) ++fast;
  }
  return out;
}

Result<std::vector<Bytes>> stamp_auto(const std::vector<Bytes>& requests, TimestampState& state) {
  log::debug(kLogTarget, "时间戳: {} 个签名并行请求（auto：每个签名并发最快 2 台）",
             requests.size());
  std::size_t fast = 0;
  const std::vector<TimestampCandidate> candidates = candidates_of(state, fast);
  std::uint64_t window = candidates.size();
  const char* mode_text = "无可用速度数据，全部并发";
  // Example: six servers with one fast gives a window of 2, so each race keeps two requests in
  // flight; with none fast, all six are asked at once.
  if (fast > 0) {
    window = std::min<std::uint64_t>(kAutoWindow, candidates.size());
    mode_text = "使用已存速度";
  }
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    std::string order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i != 0) order += " > ";
      order += fmt::format("{} {}", candidates[i].name, format_server_speed(candidates[i].ewma_ms));
    }
    log::debug(kLogTarget, "时间戳候选顺序（{}，并行 {} 台）: {}", mode_text, window, order);
  }

  std::vector<std::optional<Bytes>> slots(requests.size());
  std::vector<TimestampAttempt> attempts;
  std::optional<Error> last_error;
  {
    rt::TaskGroup<RaceResult> tasks(state.runtime.start_thread);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // candidates is captured by value, so each task works on its own copy and never touches the
      // shared table.
      note_refused(tasks.spawn([&state, candidates, request = requests[i], i, window] {
        return race_timestamp_servers(*state.http, candidates, request, i, window, state.runtime);
      }),
                   last_error);
    }
    take_as_they_finish(tasks, last_error, [&](RaceResult done) {
      attempts.insert(attempts.end(), done.attempts.begin(), done.attempts.end());
      if (done.outcome) {
        // label is the request index, so each token lands in its own signature's slot whatever the
        // finish order.
        slots[done.label] = std::move(*done.outcome);
      } else {
        last_error = std::move(done.outcome.error());
      }
    });
  }
  // Runs after the task block is left and before the result is decided, with the attempts of
  // successful and failed races alike.
  update_server_speeds(attempts, state, false);
  std::size_t filled = 0;
  for (const auto& s : slots) filled += s.has_value() ? 1 : 0;
  log::debug(kLogTarget, "时间戳批次完成: {}/{} 成功", filled, slots.size());
  return collect_timestamp_tokens(std::move(slots), std::move(last_error));
}

Result<std::vector<Bytes>> stamp_fixed(const std::vector<Bytes>& requests,
                                       const std::string& address, TimestampState& state) {
  log::debug(kLogTarget, "时间戳: {} 个签名并行请求（指定服务器 {}，只请求这一台）",
             requests.size(), address);
  std::vector<std::optional<Bytes>> slots(requests.size());
  std::optional<Error> last_error;
  // The fixed path records no attempts and leaves the speeds unchanged.
  rt::TaskGroup<FixedOutcome> tasks(state.runtime.start_thread);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    note_refused(tasks.spawn([&state, address, request = requests[i], i] {
      return fixed_server_task(*state.http, address, request, i, state.runtime);
    }),
                 last_error);
  }
  take_as_they_finish(tasks, last_error, [&](FixedOutcome done) {
    if (done.outcome) {
      log::debug(kLogTarget, "时间戳[{}] {} 成功（{:.1f}ms）", done.label, address,
                 done.elapsed_ms);
      slots[done.label] = std::move(*done.outcome);
    } else {
      log::debug(kLogTarget, "时间戳[{}] {} 失败（{:.1f}ms）: {}", done.label, address,
                 done.elapsed_ms, done.outcome.error().text());
      last_error = std::move(done.outcome.error());
    }
  });
  return collect_timestamp_tokens(std::move(slots), std::move(last_error));
}

}  // namespace

Result<std::vector<Bytes>> collect_timestamp_tokens(std::vector<std::optional<Bytes>> slots,
                                                    std::optional<Error> last_error) {
  std::vector<Bytes> tokens;
  tokens.reserve(slots.size());
  for (auto& slot : slots) {
    // When every slot is filled, any recorded error is ignored; the first empty slot fails the
    // whole call.
    if (!slot) return fail(last_error ? std::move(*last_error) : Error("时间戳获取失败"));
    tokens.push_back(std::move(*slot));
  }
  return tokens;
}

Result<std::vector<Bytes>> stamp_signatures(const TimestampMode& mode,
                                            const std::vector<Bytes>& signatures,
                                            TimestampState& state) {
  // Only Disabled is checked before the requests are built. Every other mode builds all of them
  // first, so a failing random source fails even Cloud mode, and Cloud with no signatures returns
  // an empty list.
  if (mode.kind == TimestampMode::Kind::Disabled) return fail("时间戳已禁用");
  std::vector<Bytes> requests;
  for (const Bytes& signature : signatures) {
    TRY_ASSIGN(Bytes request,
               build_timestamp_request(crypto::sha256_digest(signature), state.runtime));
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return std::vector<Bytes>{};
  switch (mode.kind) {
    case TimestampMode::Kind::Cloud:
      return fail("云时间戳由服务端添加，客户端不应请求时间戳");
    case TimestampMode::Kind::Server:
      return stamp_fixed(requests, mode.value, state);
    // Every kind other than Disabled, Cloud and Server takes the auto path.
    default:
      return stamp_auto(requests, state);
  }
}

}  // namespace tarvok::timestamp
