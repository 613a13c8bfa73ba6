#pragma once

#include <string>
#include <utility>

namespace tarvok {

// How a sign run obtains its time-stamps.
struct TimestampMode {
  enum class Kind { Auto, Disabled, Server, Cloud };
  Kind kind = Kind::Auto;
  // The server address for Server; "auto" or a built-in server's name for Cloud.
  std::string value;

  static TimestampMode automatic() { return {Kind::Auto, {}}; }
  static TimestampMode disabled() { return {Kind::Disabled, {}}; }
  static TimestampMode server(std::string address) { return {Kind::Server, std::move(address)}; }
  static TimestampMode cloud(std::string server) { return {Kind::Cloud, std::move(server)}; }
  bool operator==(const TimestampMode&) const = default;
};

}  // namespace tarvok
