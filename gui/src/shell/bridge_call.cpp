/*
 * Implements Answer's two forms, prewritten JSON text or a value, and the unknown-command message.
 */
#include "shell/bridge_call.hpp"

#include <fmt/format.h>

namespace tarvok::shell {

Answer Answer::json_text(std::string text) {
  Answer answer(nullptr);
  answer.text_ = std::move(text);
  return answer;
}

std::string Answer::take_text(nlohmann::ordered_json::error_handler_t error_handler) && {
  if (text_) return std::move(*text_);
  // Compact dump: indent -1 adds no whitespace, and non-ASCII text is written as UTF-8 instead of
  // being escaped.
  return value_.dump(-1, ' ', false, error_handler);
}

nlohmann::ordered_json Answer::take_value() && {
  if (text_) return nlohmann::ordered_json::parse(*text_);
  return std::move(value_);
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

}  // namespace tarvok::shell
