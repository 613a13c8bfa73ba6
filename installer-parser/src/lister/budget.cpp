/*
 * Derives the NSIS decompression budget from an override text or from the installer's length, and
 * words the hint that names the override variable.
 */
#include "lister/budget.hpp"

#include <fmt/format.h>

namespace tarvok::lister {
namespace {

constexpr std::uint64_t kMinBudget = 256ULL * 1024 * 1024;
constexpr std::uint64_t kMaxBudget = 1024ULL * 1024 * 1024;

}  // namespace

std::optional<std::uint64_t> parse_budget_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit would pass 2^64 - 1, so "18446744073709551616" gives nothing
    // instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t nsis_budget(const std::optional<std::string_view>& variable,
                          std::uint64_t mapped_length) {
  if (variable) {
    // A value that is set but does not parse falls back to the length rule.
    if (const auto value = parse_budget_value(*variable)) return *value;
  }
  if (mapped_length > UINT64_MAX / 8) return kMaxBudget;
  const std::uint64_t scaled = mapped_length * 8;
  // For example, a 10 MiB file gives 80 MiB, which is raised to 256 MiB, and a 200 MiB file gives
  // 1600 MiB, which is cut to 1 GiB.
  if (scaled < kMinBudget) return kMinBudget;
  if (scaled > kMaxBudget) return kMaxBudget;
  return scaled;
}

std::string raise_budget_hint() {
  return fmt::format("可通过环境变量 {} 提高预算。", kNsisBudgetVariable);
}

}  // namespace tarvok::lister
