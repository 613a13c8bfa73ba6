/*
 * Holds the built-in server list and small helpers for ranking and showing measured speeds and for
 * reading the runtime's clocks. sort_by_speed orders servers through speed_less, which compares
 * doubles by an integer key, so infinities and NaNs have a fixed place. describe_speeds and
 * format_server_speed build the log text from the same table.
 */
#include "timestamp/servers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace tarvok::timestamp {

const std::vector<BuiltinServer>& builtin_timestamp_servers() {
  static const std::vector<BuiltinServer> servers = {
      {"DigiCert", "http://timestamp.digicert.com"},
      {"Microsoft", "http://timestamp.acs.microsoft.com"},
      {"GlobalSign", "http://timestamp.globalsign.com/tsa/r6advanced1"},
      {"Certum", "http://time.certum.pl"},
      {"SSL.com", "http://ts.ssl.com"},
      {"Sectigo", "http://timestamp.sectigo.com"},
  };
  return servers;
}

namespace {

// Maps a double's bits to an integer whose signed order is the total order of doubles.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative value, bits >> 63 is all ones, so the XOR flips every bit except the sign and
  // larger magnitudes get smaller keys; non-negative values keep their bits. A NaN's place follows
  // its sign bit.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

bool speed_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

void sort_by_speed(std::vector<ServerSpeed>& servers) {
  std::stable_sort(servers.begin(), servers.end(), [](const ServerSpeed& a, const ServerSpeed& b) {
    return speed_less(a.ewma_ms, b.ewma_ms);
  });
}

std::string format_server_speed(double ms) {
  if (!std::isfinite(ms)) return "未测速";
  return fmt::format("{:.1f}ms", ms);
}

std::string describe_speeds(const std::vector<ServerSpeed>& servers, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) out += separator;
    out += servers[i].name;
    out += ' ';
    out += format_server_speed(servers[i].ewma_ms);
  }
  return out;
}

std::uint64_t get_unix_time(const rt::Runtime& runtime) {
  auto since = runtime.wall_now().time_since_epoch();
  // A wall clock before the epoch yields 0, the same value updated_at uses for "never".
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

double elapsed_millis(const rt::Runtime& runtime, rt::SteadyTime start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime.now() - start).count();
  return static_cast<double>(ns) / 1'000'000.0;
}

}  // namespace tarvok::timestamp
