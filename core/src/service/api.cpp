/*
 * Builds the service's POST requests, sends them and turns their failures into user errors.
 * post_json fills in the key, the action header and the JSON body, then hands the request to
 * send_service_request, which refuses a URL that is not https, or is http to a host that is not
 * loopback, before the client sends anything. A reply outside 2xx becomes an HttpStatusFailure
 * that carries the decoded body. post_json_action_with_retry loops over post_json, giving each
 * attempt a timeout from attempt_limit and sleeping through the context's runtime between
 * attempts. map_api_error then picks the user text. gateway_status_text is the single table of
 * gateway statuses, and both the retry decision and the error text consult it.
 */
#include "service/api.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kTarget = "tarvok_core::api";
constexpr int kMaxAttempts = 3;
// Holds one wait per attempt that can be followed by another: index attempt-1, so attempt 1 waits
// 1 s and attempt 2 waits 2 s. The array must keep kMaxAttempts - 1 entries so the lookup stays
// inside it.
constexpr std::array<std::chrono::seconds, 2> kRetryWaits{std::chrono::seconds(1),
                                                          std::chrono::seconds(2)};
// Caps how much of a gateway reply body goes into the warn line.
constexpr std::size_t kGatewayLogChars = 300;

ApiResult<std::string> post_json(const ApiContext& context, std::string_view action,
                                 std::string_view body, Resend resend,
                                 std::optional<std::chrono::milliseconds> timeout) {
  net::Request request;
  request.method = "POST";
  request.url = context.base_url;
  request.headers = {{"X-Key", context.account_key},
                     {"X-Action", std::string(action)},
                     {"Content-Type", "application/json"}};
  request.body = to_bytes(body);
  request.timeout = timeout;
  // A refusal by send_service_request arrives here as a transport error and is wrapped like any
  // other.
  auto response = send_service_request(context, std::move(request), resend);
  if (!response) return tl::unexpected(ApiError(std::move(response.error())));
  // Decoding is lossy, so invalid UTF-8 still yields text, both for a success and for a failure
  // body that is quoted later.
  std::string text = utf8::decode_lossy(response->body);
  // Any 2xx counts as success; for example, a 204 with an empty body returns "".
  if (response->status >= 200 && response->status <= 299) return text;
  return tl::unexpected(ApiError(HttpStatusFailure{std::move(text), response->status}));
}

// What is left of a read's time until its deadline, never beyond the client's own limit.
std::chrono::milliseconds attempt_limit(const ApiContext& context, rt::SteadyTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - context.runtime.now());
  // Applies only when the client has its own timeout configured. For example, with 25 s left and
  // an own limit of 10 s, the attempt gets 10 s.
  if (const auto& own = context.client->options().timeout) left = std::min(left, *own);
  // Never hands the client a zero or negative timeout. For example, 0.4 ms left truncates to 0 ms
  // and becomes 1 ms.
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

ApiContext make_api_context(std::string_view base_url, std::string account_key,
                            std::shared_ptr<const net::HttpClient> client, rt::Runtime runtime,
                            ServiceLimits limits) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return ApiContext{std::string(base_url), std::move(account_key), std::move(client),
                    std::move(runtime), limits};
}

ApiContext new_api_client(std::string_view base_url, std::string account_key) {
  return make_api_context(base_url, std::move(account_key),
                          std::make_shared<const net::HttpClient>());
}

net::HttpResult<net::Response> send_service_request(const ApiContext& context, net::Request request,
                                                    Resend resend) {
  // Fails closed: what does not parse is not known to be https or loopback.
  const auto url = net::parse_url(request.url);
  // The scheme is compared exactly as parse_url returns it; anything other than these two schemes
  // is a build error.
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return tl::unexpected(
        net::HttpError(net::ErrorKind::Build, fmt::format("服务地址无效：{}", request.url)));
  }
  // Plain http passes only to a loopback host, because the account key travels in the headers.
  if (url->scheme == "http" && !net::is_loopback_host(url->host)) {
    return tl::unexpected(net::HttpError(
        net::ErrorKind::Build,
        fmt::format("明文 http 只能连接本机回环地址，请使用 https：{}", request.url)));
  }
  // Resend::Allowed leaves send_once false, so the client may send again when a reused connection
  // dies before the reply.
  request.send_once = resend == Resend::Never;
  // The check above uses the request's own URL, not context.base_url, so every request passed in
  // is checked.
  return context.client->send(request);
}

ApiResult<std::string> post_json_action(const ApiContext& context, std::string_view action,
                                        std::string_view body) {
  return post_json(context, action, body, Resend::Never, std::nullopt);
}

Result<std::string> post_json_action_with_retry(const ApiContext& context, std::string_view action,
                                                std::string_view body) {
  const std::string url = context.base_url;
  // The deadline is fixed once before the first attempt, so all attempts and the waits between
  // them share read_total (30 s by default).
  const rt::SteadyTime deadline = context.runtime.now() + context.limits.read_total;
  for (int attempt = 1;; ++attempt) {
    auto reply =
        post_json(context, action, body, Resend::Allowed, attempt_limit(context, deadline));
    if (reply) return std::move(*reply);
    // The last attempt gets no wait, since nothing follows it.
    const auto wait = attempt < kMaxAttempts ? kRetryWaits[static_cast<std::size_t>(attempt - 1)]
                                             : std::chrono::seconds(0);
    // Stops when attempts run out, when the error is not worth retrying, or when the wait would
    // reach the deadline. For example, if the first attempt times out 29.5 s into a 30 s budget,
    // now + 1 s is past the deadline and the error returns at once.
    if (attempt >= kMaxAttempts || !should_retry_api_error(reply.error()) ||
        context.runtime.now() + wait >= deadline) {
      return tl::unexpected(map_api_error(std::move(reply.error()), action, url));
    }
    // The check skips formatting the error text when warn lines for this target are off.
    if (log::enabled(log::Level::Warn, kTarget)) {
      log::warn(kTarget, "{} 第 {}/{} 次请求失败，{}s 后重试: {}", action, attempt, kMaxAttempts,
                wait.count(), format_api_error(reply.error()));
    }
    // Sleeps through the context's runtime, so the wait follows the same clock as runtime.now()
    // and the deadline.
    context.runtime.sleep(wait);
  }
}

// Makes a single attempt that is never resent, for actions that must reach the service at most
// once.
Result<std::string> call_json_action(const ApiContext& context, std::string_view action,
                                     std::string_view body) {
  auto reply = post_json_action(context, action, body);
  if (reply) return std::move(*reply);
  return tl::unexpected(map_api_error(std::move(reply.error()), action, context.base_url));
}

bool should_retry_api_error(const ApiError& error) {
  if (const auto* transport = error.transport()) {
    // Only time-outs and connect failures retry; other transport errors, such as the build error
    // for a refused URL, do not.
    return transport->is_timeout() || transport->is_connect();
  }
  // An ApiError holds exactly one of its two causes, so http() is non-null here. Any status the
  // table does not list is not retried.
  return gateway_status_text(error.http()->status).has_value();
}

Error map_api_error(ApiError error, std::string_view action, std::string_view url) {
  if (const auto* transport = error.transport()) {
    return describe_transport_error(action, url, *transport);
  }
  const auto* http = error.http();
  return http_status_error(action, http->status, http->body);
}

// The order matters. A time-out is checked first. A connect failure caused by exhausted
// descriptors gets the advice to close files and carries the OS errno; other connect failures get
// the generic network advice.
Error describe_transport_error(std::string_view action, std::string_view url,
                               net::HttpError error) {
  // The raw transport text is always logged before it is replaced by the user text.
  log::warn(kTarget, "{} 请求 {} 失败: {}", action, url, error.text());
  if (error.is_timeout()) return Error("连接服务器超时，请检查网络后重试");
  if (const auto exhausted = error.descriptors_exhausted()) {
    return Error(fmt::format("无法连接服务器：{}，请关闭部分文件或程序后重试",
                             os_error_text(*exhausted)))
        .with_os_errno(*exhausted);
  }
  if (error.is_connect()) return Error("无法连接服务器，请检查网络连接或服务器状态后重试");
  return Error(fmt::format("网络请求失败：{}", error.text()));
}

Error http_status_error(std::string_view action, std::uint16_t status, std::string_view body) {
  // A gateway status takes the gateway text and the warn line from check_gateway_status; only
  // other statuses reach the generic text below.
  if (auto gateway = check_gateway_status(action, status, body); !gateway) {
    return std::move(gateway.error());
  }
  std::string text =
      fmt::format("服务器返回错误（{}）：HTTP {}", action, net::status_with_reason(status));
  // The quoted body is appended only when the body is non-empty.
  if (!body.empty()) text += fmt::format("：{}", text::quote_body(body));
  return Error(std::move(text));
}

Status check_gateway_status(std::string_view action, std::uint16_t status, std::string_view body) {
  const auto text = gateway_status_text(status);
  // Returns success for every other status, so callers can TRY this and then build their own
  // error.
  if (!text) return {};
  log::warn(kTarget, "{} 请求失败: HTTP {}（{}）, body: {}", action, status, *text,
            text::first_chars(body, kGatewayLogChars));
  return fail(fmt::format("{}，请稍后重试（{}）", *text, action));
}

std::optional<std::string_view> gateway_status_text(std::uint16_t status) {
  switch (status) {
    case 502:
    case 503:
    case 504:
      // 502, 503 and 504 share one text. Each of 520 to 524 has its own text, and the default
      // branch is what marks a status as not worth retrying.
      return "服务器暂时不可用";
    case 520:
      return "服务器线路异常";
    case 521:
      return "源站拒绝连接";
    case 522:
      return "服务器线路暂时不可达（回源连接超时）";
    case 523:
      return "源站不可达";
    case 524:
      return "服务器响应超时（回源响应超时）";
    default:
      return std::nullopt;
  }
}

std::string format_api_error(const ApiError& error) {
  if (const auto* transport = error.transport()) return transport->text();
  return fmt::format("HTTP {}：{}", error.http()->status, text::quote_body(error.http()->body));
}

}  // namespace tarvok
