/*
 * Sends the service's password actions and reads their replies. send_password_action puts the
 * password in a header, sends an empty body and goes through send_service_request with the default
 * Resend::Never. It turns a non-2xx reply into an error from the reply text. verify_sign_password
 * also checks a 2xx reply for refusal words, while send_new_sign_password accepts any 2xx reply.
 * The status read uses the retrying JSON post and accepts either an object with a status string or
 * plain text.
 */
#include "service/password.hpp"

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "service/api.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kApiTarget = "tarvok_core::api";

struct PasswordAction {
  std::string_view action;
  std::string_view header;      // carries the password
  std::string_view empty_text;  // the failure of a refusal that says nothing
};

constexpr PasswordAction kVerify{"verify-password", "X-Password", "密码验证失败"};
constexpr PasswordAction kSetNew{"set-password", "X-NewPwd", "设置签名密码失败"};

// Sends the password in its header with an empty body; answers the 2xx reply text.
Result<std::string> send_password_action(const ApiContext& context, const PasswordAction& what,
                                         std::string_view password) {
  net::Request request;
  request.method = "POST";
  request.url = context.base_url;
  request.headers = {{"X-Key", context.account_key},
                     {"X-Action", std::string(what.action)},
                     {std::string(what.header), std::string(password)},
                     {"Content-Type", "application/json"}};
  // A failure once the head is in is a reply that broke off, not a request never answered.
  bool head_in = false;
  // Records that a response head arrived; it returns true for every head.
  request.on_head = [&head_in](std::uint16_t, const net::Headers&) {
    head_in = true;
    return true;
  };
  auto response = send_service_request(context, std::move(request));
  if (!response) {
    // Once a head arrived, the failure is reported as a broken reply, with context added to the
    // transport error instead of the connection advice.
    if (head_in) return fail(response.error().to_error().context("读取服务器响应失败"));
    return tl::unexpected(
        describe_transport_error(what.action, context.base_url, std::move(response.error())));
  }
  const std::string raw = utf8::decode_lossy(response->body);
  // The reply text is trimmed and unquoted; for example, ` "密码错误" ` becomes 密码错误.
  const std::string text(password_reply_text(raw));
  if (response->status < 200 || response->status > 299) {
    // A gateway status fails with the gateway text. Other statuses use the reply text, or the
    // action's default text when the reply text is empty.
    TRY(check_gateway_status(what.action, response->status, raw));
    return fail(text.empty() ? std::string(what.empty_text) : text);
  }
  return text;
}

}  // namespace

// Example: `""ok""` becomes ok, and a lone `"` becomes empty.
std::string_view trim_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

std::string_view password_reply_text(std::string_view body) {
  return trim_quotes(text::trim(body));
}

std::string read_password_status(std::string_view body) {
  if (auto value = json::parse(body); value && value->kind() == json::Value::Kind::Object) {
    const json::Value* status = nullptr;
    std::size_t seen = 0;
    for (const auto& [key, member] : value->members()) {
      // Counts every "status" key; a value is kept only from the first.
      if (key == "status" && ++seen == 1) status = &member;
    }
    // Used only when exactly one "status" key holds a string. For example, {"status":"set"} gives
    // set, while {"status":1} falls back to the trimmed body.
    if (seen == 1 && status->kind() == json::Value::Kind::String) return status->as_string();
  }
  return std::string(password_reply_text(body));
}

bool password_reply_refuses(std::string_view reply_text) {
  // A reply refuses when it contains either refusal word, equals false or invalid ignoring ASCII
  // case, or is exactly "0". For example, "False" refuses.
  return reply_text.find("失败") != std::string_view::npos ||
         reply_text.find("错误") != std::string_view::npos ||
         text::iequals_ascii(reply_text, "false") || text::iequals_ascii(reply_text, "invalid") ||
         reply_text == "0";
}

Result<std::string> fetch_password_status(const ApiContext& context) {
  TRY_ASSIGN(const std::string reply, post_json_action_with_retry(context, "get-pwd-status", "{}"));
  return read_password_status(reply);
}

Status verify_sign_password(const ApiContext& context, std::string_view password) {
  log::info(kApiTarget, "验证密码");
  TRY_ASSIGN(const std::string reply, send_password_action(context, kVerify, password));
  // The service's own words become the error text.
  if (password_reply_refuses(reply)) return fail(reply);
  return {};
}

Status send_new_sign_password(const ApiContext& context, std::string_view password) {
  log::info(kApiTarget, "设置签名密码");
  TRY(send_password_action(context, kSetNew, password));
  return {};
}

}  // namespace tarvok
