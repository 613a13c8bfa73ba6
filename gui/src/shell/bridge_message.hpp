#pragma once

// One reading of a bridge call's JSON text, for the page's messages and the headless tool's
// lines alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvok::shell {

// Arrays and objects in a call may nest this deep; deeper ones are refused while parsing, before
// anything copies or walks them.
inline constexpr std::size_t kMaxCallDepth = 256;

struct CallMessage {
  // The "cmd" member, when it is a string.
  std::optional<std::string> name;
  // "args" as sent; missing or null is an empty object.
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  // Every other member (the headless tool's id, window and controls).
  nlohmann::ordered_json others = nlohmann::ordered_json::object();
  // Set when the arguments nest too deep: the argument error that answers the call.
  std::optional<std::string> args_error;
};

// Null for a text that is not one JSON object, or that nests too deep outside "args".
std::optional<CallMessage> parse_call_message(std::string_view text);

}  // namespace tarvok::shell
