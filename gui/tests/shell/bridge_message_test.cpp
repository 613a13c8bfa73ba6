#include "shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvok::shell {
namespace {

using Json = nlohmann::ordered_json;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CallMessage, ReadsTheCallAndKeepsTheOtherMembers) {
  auto call = parse_call_message(R"({"id":3,"cmd":"x","args":{"a":[1,{"b":2}]},"local":false})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "x");
  EXPECT_EQ(call->args, Json::parse(R"({"a":[1,{"b":2}]})"));
  EXPECT_EQ(call->others, Json::parse(R"({"id":3,"local":false})"));
  EXPECT_FALSE(call->args_error);

  for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto empty = parse_call_message(text);
    ASSERT_TRUE(empty) << text;
    EXPECT_EQ(empty->args, Json::object()) << text;
  }
  // A name that is no string is no call; the member stays for the caller to refuse.
  auto unnamed = parse_call_message(R"({"cmd":5,"control":"close"})");
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->name);
  EXPECT_EQ(unnamed->others, Json::parse(R"({"cmd":5,"control":"close"})"));

  for (const char* text : {"", "not json", "[1]", R"("cmd")", R"({"cmd":"x"} trailing)"}) {
    EXPECT_FALSE(parse_call_message(text)) << text;
  }
}

TEST(CallMessage, ArgumentsNestedTooDeepGetTheArgumentErrorWithoutACrash) {
  // The message and the arguments are two levels; the rest of the limit is the argument's.
  const std::size_t fits = kMaxCallDepth - 2;
  auto deepest = parse_call_message(R"({"cmd":"x","args":{"a":)" + nested(fits) + "}}");
  ASSERT_TRUE(deepest);
  EXPECT_FALSE(deepest->args_error);

  const std::string refused = "invalid args `a` for command `x`: nesting deeper than 256 levels";
  for (const std::size_t depth : {fits + 1, std::size_t{200'000}}) {
    auto deep = parse_call_message(R"({"cmd":"x","args":{"a":)" + nested(depth) + "}}");
    ASSERT_TRUE(deep) << depth;
    EXPECT_EQ(deep->args_error, refused) << depth;
    EXPECT_EQ(deep->args, Json::object());
  }
  // The name may come after the arguments, and the arguments may be the deep value themselves.
  auto late = parse_call_message(R"({"args":{"z":{"y":)" + nested(200'000) + R"(}},"cmd":"x"})");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->args_error, "invalid args `z` for command `x`: nesting deeper than 256 levels");
  auto whole = parse_call_message(R"({"cmd":"x","args":)" + nested(200'000) + "}");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->args_error,
            "invalid args `args` for command `x`: nesting deeper than 256 levels");

  // Deep anywhere else, the message itself is refused.
  EXPECT_FALSE(parse_call_message(R"({"cmd":"x","id":)" + nested(200'000) + "}"));
  EXPECT_FALSE(parse_call_message(nested(200'000)));
}

}  // namespace
}  // namespace tarvok::shell
