/*
 * Races time-stamp candidates in list order with a sliding window. The first `parallel` start at
 * once, and each failure lets the next untried candidate take its slot. The first success wins and
 * returns at once, and dropping the set ends the other exchanges; with no success, the last error
 * is returned. Every finished exchange is logged and recorded as an attempt with its 1-based
 * position in the candidate list.
 */
#include "timestamp/race.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/task_guard.hpp"
#include "timestamp/exchange_set.hpp"

namespace tarvok::timestamp {

RaceResult race_timestamp_servers(const net::HttpClient& client,
                                  const std::vector<TimestampCandidate>& candidates,
                                  ByteView request, std::uint64_t label, std::uint64_t parallel,
                                  const rt::Runtime& runtime) {
  // Starts as a failure, so an empty list returns this message with no attempts.
  RaceResult result{label, {}, fail("没有可用的时间戳服务器")};
  const std::size_t n = candidates.size();
  if (n == 0) return result;
  // A parallel of 0 still runs one candidate; a parallel of 5 with 3 candidates starts all 3.
  const std::size_t window =
      parallel == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(parallel, n));

  ExchangeSet set(client, runtime);
  std::size_t next = 0;
  auto start_next = [&] {
    set.start(next, candidates[next].address, request);
    ++next;
  };

  std::string started;
  for (std::size_t i = 0; i < window; ++i) {
    if (i != 0) started += ", ";
    started += candidates[i].name;
    start_next();
  }
  log::debug(kLogTarget, "时间戳[{}] 并发请求: {}", label, started);

  std::optional<Error> last_error;
  while (!set.empty()) {
    auto taken = rt::guard_task("时间戳任务失败", [&] { return set.next(); });
    if (!taken) {
      // The handling of this candidate died: no attempt, its slot goes to the next candidate.
      last_error = std::move(taken.error());
      // The thrown error stays as last_error unless a later outcome replaces it.
      if (next < n) start_next();
      continue;
    }
    std::optional<ExchangeSet::Done> done = std::move(*taken);
    // Nothing from the unlimited wait ends the race with the last error so far.
    if (!done) break;
    const std::string& name = candidates[done->index].name;
    // index is 0-based, and the logs show it from 1.
    const std::size_t position = done->index + 1;

    if (done->outcome) {
      log::debug(kLogTarget, "时间戳[{}] {} 成功（{:.1f}ms，第 {} 台）", label, name,
                 done->elapsed_ms, position);
      result.attempts.push_back({name, done->elapsed_ms, true});
      // The others are dropped with the set, their connections closed; never reported.
      result.outcome = std::move(done->outcome);
      return result;
    }
    log::debug(kLogTarget, "时间戳[{}] {} 失败（{:.1f}ms，第 {} 台）: {}", label, name,
               done->elapsed_ms, position, done->outcome.error().text());
    result.attempts.push_back({name, done->elapsed_ms, false});
    last_error = std::move(done->outcome.error());
    // Each failure starts at most one replacement, so no more than window exchanges ever run
    // together.
    if (next < n) {
      log::debug(kLogTarget, "时间戳[{}] 补位: {}（第 {} 台）", label, candidates[next].name,
                 next + 1);
      start_next();
    }
  }

  log::debug(kLogTarget, "时间戳[{}] 所有候选均失败: {}", label,
             last_error ? last_error->text() : std::string("未知错误"));
  // last_error is empty only when no exchange finished or threw.
  result.outcome = fail(last_error ? std::move(*last_error) : Error("所有时间戳服务器均失败"));
  return result;
}

}  // namespace tarvok::timestamp
