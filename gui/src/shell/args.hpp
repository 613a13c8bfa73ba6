#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::shell {

// "invalid args `{name}` for command `{command}`: {reason}", the one argument-error text.
std::string argument_error_text(std::string_view command, std::string_view name,
                                std::string_view reason);

// Strict readers of a command's named arguments: a value must have exactly the JSON type the
// command takes (an integer must be a JSON integer within range: "1" and 1.5 are refused). A
// failure is the argument error, and the command body does not run.
class Args {
 public:
  Args(std::string_view command, const nlohmann::ordered_json& args)
      : command_(command), args_(args) {}

  Result<std::string> text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::int32_t> i32(std::string_view name) const;
  Result<std::int64_t> i64(std::string_view name) const;
  Result<std::vector<std::string>> texts(std::string_view name) const;
  // Present, of any type; for a record that the command reads with its own reader.
  Result<nlohmann::ordered_json> value(std::string_view name) const;

  // The argument error for a value that a command's own reader refused.
  Error error(std::string_view name, std::string_view reason) const;

 private:
  Result<const nlohmann::ordered_json*> find(std::string_view name) const;
  template <typename T>
  Result<T> integer(std::string_view name) const;

  std::string_view command_;
  const nlohmann::ordered_json& args_;
};

}  // namespace tarvok::shell
