/*
 * Sends one request at a time over pooled curl easy handles: send takes an idle handle or a new
 * one, lets an Exchange prepare and perform the request on it, then returns the handle to the pool
 * whatever the outcome. The file also holds the once-per-process libcurl start-up and two helpers,
 * one for proxy bypass and one for header lookup.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "net/exchange.hpp"
#include "net/url.hpp"

namespace tarvok::net {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A failure aborts the process, and call_once means no later caller retries it.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

std::string no_proxy_list(std::string_view host) {
  if (is_loopback_host(host)) return "*";
  const char* user = std::getenv("no_proxy");
  // An unset or empty lower-case variable falls back to the upper-case one; with neither set, the
  // list is empty.
  if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
  return user != nullptr ? user : "";
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Idle easy handles keep their connections open for the next request.
struct HttpClient::Pool {
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        // Restores the default options after the previous request, while the handle keeps its
        // connections.
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* easy) {
    std::lock_guard lock(mutex);
    // At most kMaxIdle (8) handles wait here; a ninth handle given back is cleaned up instead.
    if (idle.size() < kMaxIdle) {
      idle.push_back(easy);
      return;
    }
    curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

HttpResult<Response> HttpClient::send(const Request& request) const {
  CURL* easy = pool_->take();
  if (!easy) return tl::unexpected(HttpError(ErrorKind::Other, "transfer failed: out of memory"));
  // The exchange lives only inside this lambda, so it is gone before the handle goes back to the
  // pool, and every outcome, error or not, reaches give_back.
  HttpResult<Response> result = [&]() -> HttpResult<Response> {
    detail::Exchange exchange(easy, request);
    if (auto ready = exchange.prepare(options_); !ready) return tl::unexpected(ready.error());
    return exchange.finish(curl_easy_perform(easy));
  }();
  pool_->give_back(easy);
  return result;
}

}  // namespace tarvok::net
