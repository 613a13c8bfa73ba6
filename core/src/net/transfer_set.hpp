#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "net/http_client.hpp"

namespace tarvok::net {

// Requests in flight side by side on one curl multi handle, taken as they finish; dropping the
// set (or cancel_rest) abandons whatever is still running and closes those connections at once.
// One thread drives a set.
class TransferSet {
 public:
  using Id = std::uint64_t;

  struct Finished {
    Id id;
    HttpResult<Response> result;
  };

  // Uses the client's connect, low-speed and time-out settings; the client must outlive the set.
  explicit TransferSet(const HttpClient& client);
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Starts a request; one that cannot be built finishes at once with its build error.
  Id add(Request request);

  // Waits for the next request to finish; nothing when none is left.
  std::optional<Finished> next();
  // As next(), giving up after `limit` (then nothing is returned and everything keeps running).
  std::optional<Finished> next_for(std::chrono::milliseconds limit);

  // Abandons every request still running.
  void cancel_rest();

  // Requests not yet returned by next().
  std::size_t in_flight() const;

 private:
  struct Entry;
  std::optional<Finished> wait(std::optional<std::chrono::milliseconds> limit);
  void drop(Entry& entry);

  const HttpClient& client_;
  void* multi_;
  Id next_id_ = 1;
  std::map<Id, std::unique_ptr<Entry>> running_;
  std::deque<Finished> done_;
};

}  // namespace tarvok::net
