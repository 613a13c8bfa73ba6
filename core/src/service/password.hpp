#pragma once

// The account's sign password at the service: its state, checking one and setting a new one.
// Passwords travel only in their request header; they never reach a log line or an error text.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvok {

struct ApiContext;

// Every leading and trailing double quote removed.
std::string_view trim_quotes(std::string_view text);
// The reply text of a password action: trimmed of white space, then of quotes.
std::string_view password_reply_text(std::string_view body);

// The "status" string of a JSON object reply, else the reply text.
std::string read_password_status(std::string_view body);
// A 2xx reply that still turns the password down.
bool password_reply_refuses(std::string_view reply_text);

// "get-pwd-status" with retries.
Result<std::string> fetch_password_status(const ApiContext& context);
// "verify-password", one attempt; a refusal fails with the service's words.
Status verify_sign_password(const ApiContext& context, std::string_view password);
// "set-password", one attempt; any 2xx reply is success.
Status send_new_sign_password(const ApiContext& context, std::string_view password);

}  // namespace tarvok
