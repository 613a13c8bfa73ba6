/*
 * Checks how nsis_budget picks a byte budget from an optional variable text and the installer's
 * length. A variable that is plain ASCII decimal, with at most one leading '+' and no spaces, and
 * that fits in 64 bits is returned as it is, 0 included. Any other value, or no variable, gives
 * eight times the length held between 256 MiB and 1024 MiB. For example, 10 MiB gives 80 MiB,
 * raised to 256, and 200 MiB gives 1600 MiB, lowered to 1024. A product that overflows counts as
 * the upper bound.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "lister/budget.hpp"

namespace tarvok::lister {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(NsisBudget, VariableWhenItParsesElseEightTimesTheLengthWithinBounds) {
  struct Case {
    std::optional<std::string_view> variable;
    std::uint64_t length;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {std::nullopt, 10 * kMiB, 256 * kMiB},
      {std::nullopt, 64 * kMiB, 512 * kMiB},
      {std::nullopt, 200 * kMiB, 1024 * kMiB},
      {std::nullopt, 0, 256 * kMiB},
      {std::nullopt, UINT64_MAX / 8 + 1, 1024 * kMiB},  // 8 x the length does not fit
      {"0", 10 * kMiB, 0},
      {"+5", 10 * kMiB, 5},
      {"18446744073709551615", 1, UINT64_MAX},
      {"18446744073709551616", 10 * kMiB, 256 * kMiB},
      {"99999999999999999999", 10 * kMiB, 256 * kMiB},
      {" 5", 10 * kMiB, 256 * kMiB},
      {"5 ", 10 * kMiB, 256 * kMiB},
      {"-5", 10 * kMiB, 256 * kMiB},
      {"+", 10 * kMiB, 256 * kMiB},
      {"++5", 10 * kMiB, 256 * kMiB},
      {"", 10 * kMiB, 256 * kMiB},
      {"0x10", 10 * kMiB, 256 * kMiB},
      {"\xEF\xBC\x95", 10 * kMiB, 256 * kMiB},  // a full-width digit
  };
  for (const Case& c : cases) {
    // An unset variable is traced as "(unset)" so that it is not confused with the empty-string
    // case.
    SCOPED_TRACE(c.variable ? std::string(*c.variable) : std::string("(unset)"));
    SCOPED_TRACE(c.length);
    EXPECT_EQ(nsis_budget(c.variable, c.length), c.budget);
  }
}

}  // namespace
}  // namespace tarvok::lister
