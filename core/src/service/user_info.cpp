/*
 * Reads and writes the account record. read_user_info requires a top-level object and fills a
 * default UserInfo through a field table, so missing keys keep their defaults. user_info_json
 * writes the record back for the front end. Fetching uses the retrying post, while renaming makes
 * one call.
 */
#include "service/user_info.hpp"

#include "base/log.hpp"
#include "service/api.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kApiTarget = "tarvok_core::api";

}  // namespace

Result<UserInfo> read_user_info(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parse(text));
  // An array or null at the top level fails here, before any field is read.
  if (value.kind() != json::Value::Kind::Object) {
    return tl::unexpected(json::type_error("struct UserInfo", value));
  }
  UserInfo user;
  // The fields hold references into user, so the table must be built after user exists and be read
  // before user is returned.
  const json::Field fields[] = {
      json::defaulted("id", user.id),
      json::defaulted("name", user.name),
      json::defaulted("key", user.key),
      json::optional("licenseFrom", user.account_from),
      json::optional("licenseEnd", user.account_end),
      json::defaulted("signCount", user.sign_count),
  };
  TRY(json::read_record(value, fields));
  return user;
}

nlohmann::ordered_json user_info_json(const UserInfo& user) {
  // The dates are read as licenseFrom and licenseEnd but written as accountFrom and accountEnd.
  // Output fed back into read_user_info therefore loses both dates.
  return {{"id", user.id},
          {"name", user.name},
          {"key", user.key},
          {"accountFrom", json::or_null(user.account_from)},
          {"accountEnd", json::or_null(user.account_end)},
          {"signCount", user.sign_count}};
}

Result<UserInfo> fetch_user_info(const ApiContext& context) {
  TRY_ASSIGN(const std::string reply, post_json_action_with_retry(context, "get-user", "{}"));
  return with_context(read_user_info(reply), "parse user");
}

Status update_user_name(const ApiContext& context, std::string_view name) {
  log::info(kApiTarget, "修改用户名称");
  // The key is capitalised as "Name", unlike the camel-case keys that are read.
  const nlohmann::ordered_json body = {{"Name", name}};
  TRY(call_json_action(context, "update-user-limit", json::compact(body)));
  return {};
}

}  // namespace tarvok
