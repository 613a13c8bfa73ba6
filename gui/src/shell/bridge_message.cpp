/*
 * Parses one call message with a callback that discards any array or object opening at
 * kMaxCallDepth or deeper, and remembers where the first such one sat. Nesting that is too deep
 * outside "args" refuses the whole message. Nesting that is too deep inside it keeps the call but
 * empties its arguments and records an argument error.
 */
#include "shell/bridge_message.hpp"

#include <fmt/format.h>

#include "shell/args.hpp"

namespace tarvok::shell {

std::optional<CallMessage> parse_call_message(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // Depth as the parser counts it: 0 for the message, 1 for its members, 2 for the arguments'.
  std::string member;
  std::string argument;
  std::optional<std::string> deep_member;
  std::string deep_argument;
  // member tracks the latest top-level key and argument the latest key one level inside it. So for
  // {"cmd":"x","args":{"a":[[...]]}} the error names "a", and when "args" is itself an array,
  // argument stays "args".
  const Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::key) {
      if (depth == 1) {
        member = value.get<std::string>();
        argument = member;
      }
      if (depth == 2) argument = value.get<std::string>();
      return true;
    }
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (!opens || static_cast<std::size_t>(depth) < kMaxCallDepth) return true;
    if (!deep_member) {
      deep_member = depth >= 1 ? member : std::string();
      deep_argument = argument;
    }
    // Skipped with everything inside it; the parser itself keeps no stack of its own calls.
    return false;
  };
  // Exceptions are off, so broken text comes back as a discarded value instead of throwing.
  Json parsed = Json::parse(text, limit, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  if (deep_member && *deep_member != "args") return std::nullopt;

  CallMessage message;
  for (auto& [key, value] : parsed.items()) {
    // A "cmd" that is not a string lands in others and leaves name empty.
    if (key == "cmd" && value.is_string()) {
      message.name = value.get<std::string>();
    } else if (key == "args") {
      if (!value.is_null()) message.args = std::move(value);
    } else {
      message.others[key] = std::move(value);
    }
  }
  if (deep_member) {
    message.args = Json::object();
    message.args_error =
        argument_error_text(message.name.value_or(""), deep_argument,
                            fmt::format("nesting deeper than {} levels", kMaxCallDepth));
  }
  return message;
}

}  // namespace tarvok::shell
