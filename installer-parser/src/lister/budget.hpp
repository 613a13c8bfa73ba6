#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How many bytes the NSIS reader may produce when it decompresses: from the environment when set,
// else from the installer's length.
namespace tarvok::lister {

inline constexpr const char* kNsisBudgetVariable = "INSTALLER_PARSER_NSIS_BUDGET";

// Decimal digits, one optional leading '+', nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_budget_value(std::string_view text);

// The variable's value when it parses, else 8 x the length kept between 256 MiB and 1 GiB.
// `variable` is the raw value of kNsisBudgetVariable, nothing when it is unset.
std::uint64_t nsis_budget(const std::optional<std::string_view>& variable,
                          std::uint64_t mapped_length);

// The sentence of every warning of a spent budget that says how to raise it.
std::string raise_budget_hint();

}  // namespace tarvok::lister
