/*
 * Runs several requests at once on one curl multi handle and hands them back one by one as they
 * finish. add builds an Entry that owns the request, its easy handle and its Exchange, then
 * registers it with the multi handle. wait drives the multi handle, turns each finished transfer
 * into a Finished queued in done_, and frees its Entry. A request that fails before starting goes
 * straight into done_, and wait drains done_ before it drives anything still running.
 */
#include "net/transfer_set.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "net/exchange.hpp"

namespace tarvok::net {

struct TransferSet::Entry {
  Id id = 0;
  Request request;
  CURL* easy = nullptr;
  std::unique_ptr<detail::Exchange> exchange;
};

namespace {
// Bounds each wait so cancel tokens are looked at often enough.
constexpr std::chrono::milliseconds kPollSlice{100};
}  // namespace

TransferSet::TransferSet(const HttpClient& client) : client_(client) {
  global_init();
  multi_ = curl_multi_init();
  if (!multi_) std::abort();
}

TransferSet::~TransferSet() {
  cancel_rest();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

TransferSet::Id TransferSet::add(Request request) {
  // Ids count up from 1 and are handed out even to requests that never start.
  const Id id = next_id_++;
  auto entry = std::make_unique<Entry>();
  entry->id = id;
  entry->request = std::move(request);
  entry->easy = curl_easy_init();
  if (!entry->easy) {
    done_.push_back(
        {id, tl::unexpected(HttpError(ErrorKind::Other, "transfer failed: out of memory"))});
    return id;
  }
  // The exchange keeps a reference to entry->request, which lives in the heap-allocated Entry and
  // so stays in place when the unique_ptr moves into running_.
  entry->exchange = std::make_unique<detail::Exchange>(entry->easy, entry->request);
  if (auto ready = entry->exchange->prepare(client_.options()); !ready) {
    done_.push_back({id, tl::unexpected(ready.error())});
    entry->exchange.reset();
    curl_easy_cleanup(entry->easy);
    return id;
  }
  // Lets wait find the Entry again from the easy handle that curl reports as done.
  curl_easy_setopt(entry->easy, CURLOPT_PRIVATE, entry.get());
  curl_multi_add_handle(static_cast<CURLM*>(multi_), entry->easy);
  running_.emplace(id, std::move(entry));
  return id;
}

std::optional<TransferSet::Finished> TransferSet::next() {
  return wait(std::nullopt);
}

std::optional<TransferSet::Finished> TransferSet::next_for(std::chrono::milliseconds limit) {
  return wait(limit);
}

std::optional<TransferSet::Finished> TransferSet::wait(
    std::optional<std::chrono::milliseconds> limit) {
  auto* multi = static_cast<CURLM*>(multi_);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!done_.empty()) {
      Finished finished = std::move(done_.front());
      done_.pop_front();
      return finished;
    }
    if (running_.empty()) return std::nullopt;

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Entry* entry = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &entry);
      const CURLcode code = message->data.result;
      HttpResult<Response> result = entry->exchange->finish(code);
      done_.push_back({entry->id, std::move(result)});
      // The id is copied first because erasing it from running_ destroys the Entry.
      const Id id = entry->id;
      drop(*entry);
      running_.erase(id);
    }
    if (!done_.empty()) continue;

    // Each poll lasts at most 100 ms, or whatever remains of the limit: with a 250 ms limit and
    // 180 ms spent, it waits 70 ms.
    auto slice = kPollSlice;
    if (limit) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (spent >= *limit) return std::nullopt;
      slice = std::min(slice, *limit - spent);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }
}

void TransferSet::drop(Entry& entry) {
  // libcurl requires the handle to leave the multi handle before it is cleaned up, and the
  // exchange that points at the handle is destroyed before the cleanup.
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), entry.easy);
  entry.exchange.reset();
  curl_easy_cleanup(entry.easy);
  entry.easy = nullptr;
}

void TransferSet::cancel_rest() {
  for (auto& [id, entry] : running_) drop(*entry);
  running_.clear();
  // Results that finished but were not yet taken are discarded too, so in_flight() drops to zero.
  done_.clear();
}

std::size_t TransferSet::in_flight() const {
  return running_.size() + done_.size();
}

}  // namespace tarvok::net
