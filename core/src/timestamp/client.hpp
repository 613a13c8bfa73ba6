#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::timestamp {

// Replies arrive over plain HTTP; a real one is a few kilobytes.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// The body of one exchange, collected up to kMaxReplyBytes.
struct ReplyBody {
  Bytes bytes;
  bool too_large = false;
};

// The POST of a TimeStampReq to an address, its body collected into `body`.
net::Request timestamp_http_request(std::string_view address, ByteView request,
                                    std::shared_ptr<ReplyBody> body);

// The token of a finished exchange for `request`, or why there is none.
Result<Bytes> timestamp_outcome(std::string_view address,
                                const net::HttpResult<net::Response>& result, const ReplyBody& body,
                                ByteView request);

// One exchange with one authority, bounded by the client's time-out.
Result<Bytes> request_timestamp(const net::HttpClient& client, std::string_view address,
                                ByteView request);

struct FixedOutcome {
  Result<Bytes> outcome;
  std::uint64_t label;
  double elapsed_ms;
};

// request_timestamp, timed on the runtime's monotonic clock.
FixedOutcome fixed_server_task(const net::HttpClient& client, std::string_view address,
                               ByteView request, std::uint64_t label, const rt::Runtime& runtime);

}  // namespace tarvok::timestamp
