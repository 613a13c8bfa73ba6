/*
 * Parses and resolves URLs with libcurl's URL API, and decides whether a host name or numeric
 * address is loopback for the rule that lets plain http through.
 */
#include "net/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/text.hpp"

namespace tarvok::net {
namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  // Scheme and host come back lower-cased, so callers can compare them directly.
  std::string out = text::ascii_lower(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  // An IPv6 host arrives in brackets: "[::1]" becomes "::1", the form that is_loopback_address
  // parses.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return UrlParts{std::move(*scheme), std::move(*host)};
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::nullopt;
  const std::string base_text(base);
  const std::string reference_text(reference);
  if (curl_url_set(parsed.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, reference_text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* value = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_loopback_host(std::string_view host) {
  // "localhost." is an absolute name that resolvers look up in DNS like any other.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return is_loopback_address(host);
}

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // For IPv6, only ::1 counts as loopback.
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace tarvok::net
