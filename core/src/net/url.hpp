#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvok::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
};

// The scheme and host of an absolute URL; nothing when it does not parse.
std::optional<UrlParts> parse_url(std::string_view url);

// `reference` (a Location header, absolute or relative) resolved against the absolute `base`;
// nothing when either does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// "localhost" (and names below it, without a final dot), 127.0.0.0/8 and ::1. Only a claim: the
// address connected to decides (is_loopback_address).
bool is_loopback_host(std::string_view host);
// A numeric address in 127.0.0.0/8, or ::1.
bool is_loopback_address(std::string_view address);

}  // namespace tarvok::net
