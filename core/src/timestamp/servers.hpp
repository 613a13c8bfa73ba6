#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace tarvok::timestamp {

// One time-stamping server the program knows by name.
struct BuiltinServer {
  std::string name;
  std::string address;
};

// The six public services, in their fixed order (probe order, start-up pool order).
const std::vector<BuiltinServer>& builtin_timestamp_servers();

// A server's measured speed; a non-finite ewma_ms means not measured.
struct ServerSpeed {
  std::string name;
  std::string address;
  double ewma_ms;
  std::uint64_t updated_at;  // Unix seconds of the last probe success, 0 = never

  bool operator==(const ServerSpeed&) const = default;
};

// The servers in preference order, fastest first.
struct SpeedTable {
  std::vector<ServerSpeed> servers;
  std::optional<rt::SteadyTime> last_probe_at;
  bool force_probe = false;
};

// One finished time-stamp request, as the speed statistics learn from it.
struct TimestampAttempt {
  std::string name;
  double elapsed_ms;
  bool ok;
};

// The total order of doubles (NaN sorts after +inf, -0 before +0).
bool speed_less(double a, double b);

// Stable: equal speeds keep their relative order.
void sort_by_speed(std::vector<ServerSpeed>& servers);

// "未测速" for a non-finite value, else "{:.1}ms".
std::string format_server_speed(double ms);

// "name speed" of every server, joined by the separator.
std::string describe_speeds(const std::vector<ServerSpeed>& servers, std::string_view separator);

// Whole seconds since the Unix epoch from the runtime's wall clock; 0 before the epoch.
std::uint64_t get_unix_time(const rt::Runtime& runtime);

// Milliseconds since the start instant on the runtime's monotonic clock.
double elapsed_millis(const rt::Runtime& runtime, rt::SteadyTime start);

inline constexpr std::string_view kLogTarget = "tarvok_core::timestamp";

}  // namespace tarvok::timestamp
