#pragma once

// Requests to the signing service: one POST per action to the account's base URL, retries for
// passing faults, and the one user text every failure ends in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace tarvok {

// The time limits of the requests that the client's own limits do not fit.
struct ServiceLimits {
  // A read with all its attempts and the waits between them; a command holding the account slot
  // for it lets an account switch through within this bound.
  std::chrono::milliseconds read_total = std::chrono::seconds(30);
  // "sign-v4": the service signs before it answers. The client's stall limit applies only while
  // the request is sent.
  std::chrono::milliseconds sign_total = std::chrono::minutes(5);
};

// The request context of one account; never changed once built, shared by its requests.
struct ApiContext {
  std::string base_url;  // without trailing "/"; every action is posted to exactly this URL
  std::string account_key;
  std::shared_ptr<const net::HttpClient> client;
  rt::Runtime runtime = rt::Runtime::real();  // the waits between attempts
  ServiceLimits limits;
};

// A context for the key at the base URL (trailing "/" removed).
ApiContext make_api_context(std::string_view base_url, std::string account_key,
                            std::shared_ptr<const net::HttpClient> client,
                            rt::Runtime runtime = rt::Runtime::real(), ServiceLimits limits = {});
// As above with a client of its own with the default settings.
ApiContext new_api_client(std::string_view base_url, std::string account_key);

// The service answered with a status outside 200-299.
struct HttpStatusFailure {
  std::string body;
  std::uint16_t status = 0;
};

// The failure of one request: the transport failed, or the service said no.
class ApiError {
 public:
  explicit ApiError(net::HttpError transport) : cause_(std::move(transport)) {}
  explicit ApiError(HttpStatusFailure http) : cause_(std::move(http)) {}

  const net::HttpError* transport() const { return std::get_if<net::HttpError>(&cause_); }
  const HttpStatusFailure* http() const { return std::get_if<HttpStatusFailure>(&cause_); }

 private:
  std::variant<net::HttpError, HttpStatusFailure> cause_;
};

template <typename T>
using ApiResult = tl::expected<T, ApiError>;

// Whether the library may send a request again when the reused connection it went out on dies
// before the reply. Only the retried reads may; every other action reaches the service at most
// once.
enum class Resend : std::uint8_t { Never, Allowed };

// Sends one request of the service. The account key travels in its headers, so plain http is
// refused (as a build error, before anything is sent) unless the host is loopback. A collected
// reply is capped by the client's body limit.
net::HttpResult<net::Response> send_service_request(const ApiContext& context, net::Request request,
                                                    Resend resend = Resend::Never);

// One attempt, never resent; the reply body as text (invalid UTF-8 replaced) on a 2xx status.
ApiResult<std::string> post_json_action(const ApiContext& context, std::string_view action,
                                        std::string_view body);
// Up to three attempts, waiting 1 s then 2 s after a passing fault, all within the context's
// read limit. Only for the reads that may reach the service more than once.
Result<std::string> post_json_action_with_retry(const ApiContext& context, std::string_view action,
                                                std::string_view body);
// One attempt, its failure as a user error.
Result<std::string> call_json_action(const ApiContext& context, std::string_view action,
                                     std::string_view body);

// Time-outs, failed connections and gateway statuses are worth another attempt.
bool should_retry_api_error(const ApiError& error);
Error map_api_error(ApiError error, std::string_view action, std::string_view url);
Error describe_transport_error(std::string_view action, std::string_view url, net::HttpError error);
Error http_status_error(std::string_view action, std::uint16_t status, std::string_view body);
// A user error (and a warn line) for a gateway status; success for every other status.
Status check_gateway_status(std::string_view action, std::uint16_t status, std::string_view body);
std::optional<std::string_view> gateway_status_text(std::uint16_t status);
// For log lines only.
std::string format_api_error(const ApiError& error);

}  // namespace tarvok
