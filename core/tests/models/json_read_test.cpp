/*
 * Tests the strict JSON reader. parse accepts exactly one value with optional surrounding
 * whitespace, rejects invalid UTF-8 and nesting past a depth limit, and keeps object members in
 * order, repeated keys included. read_value converts to fixed-width integers only for integer
 * literals in range. read_record fills a record from an object or an array through a list of Field
 * rules, whose order gives the array positions.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace tarvok::json {
namespace {

// 200 nested arrays parse and 300 do not, so the depth limit lies between those two counts.
TEST(JsonRead, ParsesWholeTextsOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[]", true},
      {" \n{}\t ", true},
      {"[] x", false},
      {"[] []", false},
      {"", false},
      {"{\"a\":}", false},
      {"[1,]", false},
      {"\"\xff\"", false},  // not UTF-8
      {std::string(200, '[') + std::string(200, ']'), true},
      {std::string(300, '[') + std::string(300, ']'), false},  // nested too deep
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text.substr(0, 20);
}

// members() keeps both "a" entries in source order. to_json keeps a single "a" in the first key's
// position but with the last value, "x".
TEST(JsonRead, KeepsRepeatedKeysInOrder) {
  auto value = parse(R"({"a":1,"b":[true,null],"a":"x"})");
  ASSERT_TRUE(value);
  const auto& members = value->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(members[2].second.as_string(), "x");
  EXPECT_EQ(value->to_json().dump(), R"({"a":"x","b":[true,null]})");
}

// A literal converts only if it has no fraction or exponent and fits the type. 2147483648 fails
// int32, negatives fail uint64, and 18446744073709551616 fails all three. 1.0 and 1e2 are refused
// even though they are whole numbers, and -0 reads as 0. Strings, booleans and null never convert.
TEST(JsonRead, IntegersMustBeIntegersInRange) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> i32;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0, 0u},
      {"-0", 0, 0, 0u},
      {"2147483647", 2147483647, 2147483647, 2147483647u},
      {"2147483648", std::nullopt, 2147483648, 2147483648u},
      {"-2147483648", -2147483647 - 1, -2147483648LL, std::nullopt},
      {"-2147483649", std::nullopt, -2147483649LL, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"-1", -1, -1, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    EXPECT_TRUE(value);
    if (!value) continue;
    // Only the success flag decides whether the value is compared, so the 99 starting values are
    // never checked after a failed read.
    std::int32_t i32 = 99;
    std::int64_t i64 = 99;
    std::uint64_t u64 = 99;
    const bool ok32 = read_value(*value, i32).has_value();
    const bool ok64 = read_value(*value, i64).has_value();
    const bool oku = read_value(*value, u64).has_value();
    EXPECT_EQ(ok32 ? std::optional(i32) : std::nullopt, c.i32);
    EXPECT_EQ(ok64 ? std::optional(i64) : std::nullopt, c.i64);
    EXPECT_EQ(oku ? std::optional(u64) : std::nullopt, c.u64);
  }
}

// A small record with one field of each kind of rule.
struct Sample {
  std::int32_t id = 0;
  std::optional<std::string> name;
  bool flag = true;
};

// The order of the entries gives the array positions: id is 0, name is 1 and flag is 2.
Status read_sample(const Value& value, Sample& out, ArrayForm form) {
  // required must be present and not null. optional reads a missing value or null as nullopt.
  // defaulted keeps the preset value when the key is missing but rejects an explicit null.
  const Field fields[] = {
      required("id", out.id),
      optional("name", out.name),
      defaulted("flag", out.flag),
  };
  return read_record(value, fields, form);
}

// Key matching is case-sensitive, so "Id" is ignored, and unknown keys may repeat with any
// content. A known key appearing twice is an error, even with the same value. In array form,
// TrailingMayBeMissing lets a short array leave later fields at their defaults, while AllValues
// needs every position. An empty array fails as a missing id, and a fourth value is rejected.
TEST(JsonRead, RecordRules) {
  struct Case {
    std::string text;
    ArrayForm form;
    std::optional<std::string> error;  // a piece of the error text
    Sample expected;
  };
  const auto all = ArrayForm::AllValues;
  const auto trailing = ArrayForm::TrailingMayBeMissing;
  const std::vector<Case> cases = {
      {R"({"id":1})", trailing, std::nullopt, {1, std::nullopt, true}},
      {R"({"id":1,"name":null,"flag":false})", trailing, std::nullopt, {1, std::nullopt, false}},
      {R"({"Id":1,"id":2,"x":1,"x":[{}]})", trailing, std::nullopt, {2, std::nullopt, true}},
      {R"({"id":1,"id":1})", trailing, "duplicate key \"id\"", {}},
      {R"({"id":1,"name":"a","name":null})", trailing, "duplicate key \"name\"", {}},
      {R"({})", trailing, "missing key \"id\"", {}},
      {R"({"id":null})", trailing, "id: expected a 32-bit signed integer, found null", {}},
      {R"({"id":1,"flag":null})", trailing, "flag: expected true or false, found null", {}},
      {R"({"id":1,"name":5})", trailing, "name: expected a string, found integer 5", {}},
      {R"([7,"n",false])", trailing, std::nullopt, {7, "n", false}},
      {R"([7])", trailing, std::nullopt, {7, std::nullopt, true}},
      {R"([7,null,true])", all, std::nullopt, {7, std::nullopt, true}},
      {R"([7])", all, "expected 3 values, found 1", {}},
      {R"([])", trailing, "missing key \"id\"", {}},
      {R"([7,null,true,1])", trailing, "expected at most 3 values, found 4", {}},
      {R"("x")", trailing, "expected an object or an array, found a string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    EXPECT_TRUE(value);
    if (!value) continue;
    Sample out;
    auto read = read_sample(*value, out, c.form);
    // The expected error is only a piece of the message, so it is found with find rather than
    // compared whole.
    if (c.error) {
      EXPECT_FALSE(read);
      if (read) continue;
      EXPECT_NE(read.error().text().find(*c.error), std::string::npos)
          << c.text << " gave " << read.error().text();
      continue;
    }
    EXPECT_TRUE(read) << c.text << ": " << read.error().text();
    if (!read) continue;
    EXPECT_EQ(out.id, c.expected.id);
    EXPECT_EQ(out.name, c.expected.name);
    EXPECT_EQ(out.flag, c.expected.flag);
  }
}

}  // namespace
}  // namespace tarvok::json
