/*
 * Builds one HTTP POST for a time-stamp request and collects its reply into a shared, size-capped
 * buffer, then turns the finished exchange into a token or an error. request_timestamp chains the
 * two around one blocking send, and fixed_server_task adds timing on the runtime's clock. The
 * ReplyBody must outlive the send, so the request's sink holds it through a shared pointer while
 * the caller keeps another share to read afterwards.
 */
#include "timestamp/client.hpp"

#include <fmt/format.h>

#include "net/http_status.hpp"
#include "timestamp/request.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

net::Request timestamp_http_request(std::string_view address, ByteView request,
                                    std::shared_ptr<ReplyBody> body) {
  net::Request r;
  r.method = "POST";
  r.url = std::string(address);
  r.headers = {{"Content-Type", "application/timestamp-query"},
               {"Accept", "application/timestamp-reply"}};
  r.body.assign(request.begin(), request.end());
  // The sink captures its own share of body, so the buffer lives as long as the request that
  // writes into it.
  r.body_sink = [body = std::move(body)](ByteView piece) {
    // The check comes before the append, so the buffer never grows past kMaxReplyBytes; the piece
    // is refused and too_large is set for timestamp_outcome.
    if (body->bytes.size() + piece.size() > kMaxReplyBytes) {
      body->too_large = true;
      return false;
    }
    body->bytes.insert(body->bytes.end(), piece.begin(), piece.end());
    return true;
  };
  return r;
}

Result<Bytes> timestamp_outcome(std::string_view address,
                                const net::HttpResult<net::Response>& result, const ReplyBody& body,
                                ByteView request) {
  // Checked first, so an oversized reply is reported as such whatever the transfer result says.
  if (body.too_large) {
    return fail(
        Error(fmt::format("时间戳响应超过 {} 字节", kMaxReplyBytes)).context("读取时间戳响应"));
  }
  if (!result) {
    // Bytes of the body had arrived: the reply broke off while it was being read.
    if (!body.bytes.empty()) return fail(result.error().to_error().context("读取时间戳响应"));
    return fail(result.error().to_error().context(fmt::format("请求 {}", address)));
  }
  std::uint16_t status = result->status;
  // Any status outside 200–299 fails even when a body arrived; a 404, for example, is reported
  // with its reason phrase.
  if (status < 200 || status > 299) {
    return fail(fmt::format("{} 返回 HTTP {}", address, net::status_with_reason(status)));
  }
  // Only a 2xx body is parsed, and the token is checked against the request it answers before it
  // is returned.
  TRY_ASSIGN(Bytes token, parse_timestamp_reply(address, body.bytes));
  TRY(check_reply_nonce(address, token, request));
  return token;
}

Result<Bytes> request_timestamp(const net::HttpClient& client, std::string_view address,
                                ByteView request) {
  // Made here so it can still be read after send returns; the request holds the other share.
  auto body = std::make_shared<ReplyBody>();
  auto result = client.send(timestamp_http_request(address, request, body));
  return timestamp_outcome(address, result, *body, request);
}

FixedOutcome fixed_server_task(const net::HttpClient& client, std::string_view address,
                               ByteView request, std::uint64_t label, const rt::Runtime& runtime) {
  // The timing spans the whole exchange, failures included, so a slow failure still shows its
  // cost.
  rt::SteadyTime start = runtime.now();
  Result<Bytes> outcome = request_timestamp(client, address, request);
  return FixedOutcome{std::move(outcome), label, elapsed_millis(runtime, start)};
}

}  // namespace tarvok::timestamp
