#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/user_info.hpp"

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

enum class SignStage { Digest, Sign, Timestamp, Write, Verify, Notarize, Staple, Done, Failed };

// "digest", "sign", … as the page receives them.
std::string_view sign_stage_text(SignStage stage);

struct SignTimings {
  std::uint64_t local_ms = 0;
  std::uint64_t cloud_ms = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t notarize_ms = 0;
  std::uint64_t total_ms = 0;
  bool cloud_timestamp = false;
  bool operator==(const SignTimings&) const = default;
};

struct SignStageEvent {
  std::optional<std::string> error;
  std::optional<std::string> detail;
  std::optional<SignTimings> timings;
  SignStage stage = SignStage::Digest;
};

// Called with the file's path exactly as the run was given it; must be safe from any thread.
using SignProgressCallback = std::function<void(const std::string& path, const SignStageEvent&)>;

}  // namespace tarvok
