#include "timestamp/race.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "log.hpp"
#include "net/transfer_set.hpp"
#include "timestamp/client.hpp"

namespace tarvok::timestamp {

namespace {

struct Running {
  std::size_t index;
  rt::SteadyTime start;
  std::shared_ptr<ReplyBody> body;
};

}  // namespace

RaceResult race_timestamp_servers(const net::HttpClient& client,
                                  const std::vector<TimestampCandidate>& candidates,
                                  ByteView request, std::uint64_t label, std::uint64_t parallel,
                                  const rt::Runtime& runtime) {
  RaceResult result{label, {}, fail("没有可用的时间戳服务器")};
  const std::size_t n = candidates.size();
  if (n == 0) return result;
  const std::size_t window =
      parallel == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(parallel, n));

  net::TransferSet set(client);
  std::map<net::TransferSet::Id, Running> running;
  std::size_t next = 0;
  auto start_next = [&] {
    const TimestampCandidate& c = candidates[next];
    auto body = std::make_shared<ReplyBody>();
    rt::SteadyTime start = runtime.now();
    net::TransferSet::Id id = set.add(timestamp_http_request(c.address, request, body));
    running.emplace(id, Running{next, start, std::move(body)});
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
  while (!running.empty()) {
    std::optional<net::TransferSet::Finished> finished = set.next();
    if (!finished) break;
    auto it = running.find(finished->id);
    if (it == running.end()) continue;
    Running r = std::move(it->second);
    running.erase(it);
    const TimestampCandidate& c = candidates[r.index];
    const std::size_t position = r.index + 1;

    std::optional<Result<Bytes>> outcome;
    double elapsed = 0;
    try {
      elapsed = elapsed_millis(runtime, r.start);
      outcome = timestamp_outcome(c.address, finished->result, *r.body);
    } catch (const std::exception& e) {
      // This candidate's handling died: no attempt, its slot goes to the next candidate.
      last_error = Error(fmt::format("时间戳任务失败: {}", e.what()));
      if (next < n) start_next();
      continue;
    }

    if (*outcome) {
      log::debug(kLogTarget, "时间戳[{}] {} 成功（{:.1f}ms，第 {} 台）", label, c.name, elapsed,
                 position);
      result.attempts.push_back({c.name, elapsed, true});
      // Dropping the others at once closes their connections; they are never reported.
      set.cancel_rest();
      result.outcome = std::move(*outcome);
      return result;
    }
    Error error = std::move(outcome->error());
    log::debug(kLogTarget, "时间戳[{}] {} 失败（{:.1f}ms，第 {} 台）: {}", label, c.name, elapsed,
               position, error.text());
    result.attempts.push_back({c.name, elapsed, false});
    last_error = std::move(error);
    if (next < n) {
      log::debug(kLogTarget, "时间戳[{}] 补位: {}（第 {} 台）", label, candidates[next].name,
                 next + 1);
      start_next();
    }
  }

  log::debug(kLogTarget, "时间戳[{}] 所有候选均失败: {}", label,
             last_error ? last_error->text() : std::string("未知错误"));
  result.outcome = fail(last_error ? std::move(*last_error) : Error("所有时间戳服务器均失败"));
  return result;
}

}  // namespace tarvok::timestamp
