#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

struct TimestampCandidate {
  std::string name;
  std::string address;
  double ewma_ms;  // carried along, not read by the race
};

struct RaceResult {
  std::uint64_t label;
  // Every request that finished, in the order they finished; cancelled ones are not here.
  std::vector<TimestampAttempt> attempts;
  Result<Bytes> outcome;
};

// Asks the candidates in order with up to `parallel` requests in flight (1 when 0): a failure is
// replaced at once by the next candidate, the first token ends the race and closes the
// connections of the requests still running. Never fails as a whole; see `outcome`.
RaceResult race_timestamp_servers(const net::HttpClient& client,
                                  const std::vector<TimestampCandidate>& candidates,
                                  ByteView request, std::uint64_t label, std::uint64_t parallel,
                                  const rt::Runtime& runtime);

}  // namespace tarvok::timestamp
