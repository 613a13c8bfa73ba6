/*
 * Runs several time-stamp exchanges at once on one transfer set, keeping for each transfer id the
 * caller's index, the address, a copy of the request, the start time and the reply buffer. start
 * registers an exchange. next pairs each finished transfer with its record and builds the outcome
 * through timestamp_outcome. abandon_rest cancels what is left and gives it a shared error.
 */
#include "timestamp/exchange_set.hpp"

namespace tarvok::timestamp {

void ExchangeSet::start(std::size_t index, std::string_view address, ByteView request) {
  auto body = std::make_shared<ReplyBody>();
  rt::SteadyTime start = runtime_.now();
  net::TransferSet::Id id = set_.add(timestamp_http_request(address, request, body));
  // The request is copied because the caller's ByteView need not live until the reply is checked
  // against it.
  running_.emplace(id, Running{index, std::string(address), Bytes(request.begin(), request.end()),
                               start, std::move(body)});
}

std::optional<ExchangeSet::Done> ExchangeSet::next(std::optional<std::chrono::milliseconds> limit) {
  while (!running_.empty()) {
    auto finished = limit ? set_.next_for(*limit) : set_.next();
    if (!finished) return std::nullopt;
    auto it = running_.find(finished->id);
    // A finished id with no record is skipped, and the wait goes on.
    if (it == running_.end()) continue;
    // The record is removed before timing and building the outcome, so if either throws the
    // exchange is already gone.
    Running r = std::move(it->second);
    running_.erase(it);
    double elapsed = elapsed_millis(runtime_, r.start);
    return Done{r.index, elapsed,
                timestamp_outcome(r.address, finished->result, *r.body, r.request)};
  }
  return std::nullopt;
}

std::optional<rt::SteadyTime> ExchangeSet::earliest_start() const {
  std::optional<rt::SteadyTime> earliest;
  for (const auto& [id, r] : running_) {
    if (!earliest || r.start < *earliest) earliest = r.start;
  }
  return earliest;
}

std::vector<ExchangeSet::Done> ExchangeSet::abandon_rest(const Error& why) {
  set_.cancel_rest();
  std::vector<Done> out;
  // Each exchange still running gets a copy of why and is timed up to now.
  for (const auto& [id, r] : running_) {
    out.push_back(Done{r.index, elapsed_millis(runtime_, r.start), tl::unexpected(why)});
  }
  running_.clear();
  return out;
}

}  // namespace tarvok::timestamp
