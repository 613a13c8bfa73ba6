#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/transfer_set.hpp"
#include "runtime/runtime.hpp"
#include "timestamp/client.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

// Time-stamp exchanges in flight side by side on one transfer set, each known by the caller's
// index and timed on the runtime's clock. Dropping the set closes what is still running.
class ExchangeSet {
 public:
  struct Done {
    std::size_t index;
    double elapsed_ms;
    Result<Bytes> outcome;
  };

  ExchangeSet(const net::HttpClient& client, const rt::Runtime& runtime)
      : set_(client), runtime_(runtime) {}

  void start(std::size_t index, std::string_view address, ByteView request);

  // The next exchange to finish (waiting at most `limit` when given); nothing when none is
  // running or the limit passed. Timing or reading an outcome may throw; that exchange is gone.
  std::optional<Done> next(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  bool empty() const { return running_.empty(); }
  // When the earliest exchange still running was started.
  std::optional<rt::SteadyTime> earliest_start() const;

  // Closes every exchange still running; they end with `why`, timed now.
  std::vector<Done> abandon_rest(const Error& why);

 private:
  struct Running {
    std::size_t index;
    std::string address;
    Bytes request;  // what the reply must answer
    rt::SteadyTime start;
    std::shared_ptr<ReplyBody> body;
  };

  net::TransferSet set_;
  const rt::Runtime& runtime_;
  std::map<net::TransferSet::Id, Running> running_;
};

}  // namespace tarvok::timestamp
