#pragma once

// The account record of "get-user" and the account's own requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace tarvok {

struct ApiContext;

// The signed-in account as "get-user" returns it.
struct UserInfo {
  std::int64_t id = 0;
  std::string name;
  std::string key;
  std::optional<std::string> account_from;  // "licenseFrom" in the reply
  std::optional<std::string> account_end;   // "licenseEnd" in the reply
  std::int64_t sign_count = 0;

  bool operator==(const UserInfo&) const = default;
};

// One JSON object; every key may be missing, the dates may be null.
Result<UserInfo> read_user_info(std::string_view text);
// All six keys for the front end, absent dates as null.
nlohmann::ordered_json user_info_json(const UserInfo& user);

// "get-user" with retries; a reply that does not read fails with "parse user".
Result<UserInfo> fetch_user_info(const ApiContext& context);
// "update-user-limit" with {"Name": name}, one attempt; the reply is not read.
Status update_user_name(const ApiContext& context, std::string_view name);

}  // namespace tarvok
