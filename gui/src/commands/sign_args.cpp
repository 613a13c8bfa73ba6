/*
 * Turns the page's JSON arguments into a SignOption and a TimestampMode. Either form is accepted:
 * an object keyed by member name, or an array in member order. read_sign_option walks
 * kOptionMembers, a table of names and member pointers, so both forms fill the same five flags in
 * the same order. read_timestamp_mode takes the tag from `mode` or from the first array element,
 * and hands the single extra member of the server and cloud variants to variant_member. Every
 * refusal is built by the small error helpers, which name the offending value through
 * describe_json_value.
 */
#include "commands/sign_args.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

Error invalid_type(const Json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

Result<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// This order is the array form's element order and also the order in which missing fields are
// reported.
constexpr std::array<std::pair<std::string_view, bool SignOption::*>, 5> kOptionMembers{{
    {"sha1", &SignOption::sha1},
    {"sha256", &SignOption::sha256},
    {"sha384", &SignOption::sha384},
    {"sha512", &SignOption::sha512},
    {"append", &SignOption::append},
}};

constexpr std::string_view kModeTags = "one of `auto`, `none`, `server`, `cloud`";

// The one further member of the "server" and "cloud" modes, from the object (tag included) or
// from the array after its tag.
Result<std::string> variant_member(const Json& value, std::string_view member,
                                   std::string_view variant) {
  // The object form looks the member up by name, so the `mode` tag and any other members beside it
  // do not matter here.
  if (value.is_object()) {
    auto it = value.find(member);
    if (it == value.end()) return fail(missing_field(member));
    return text(*it);
  }
  // Only the array form reaches this line, and read_timestamp_mode already found a tag at index 0,
  // so the size is at least 1. For ["server"], rest is 0 and the length error names the struct
  // variant.
  const std::size_t rest = value.size() - 1;
  if (rest == 0) {
    return fail(
        invalid_length(0, fmt::format("struct variant TimestampMode::{} with 1 element", variant)));
  }
  // The element's type is checked before the count. So ["server", 5, "x"] reports the integer,
  // while ["server", "a", "b"] gives invalid length 2.
  TRY_ASSIGN(std::string out, text(value[1]));
  if (rest > 1) return fail(invalid_length(rest, "1 element in sequence"));
  return out;
}

}  // namespace

// Names a JSON value in the wording of the type errors. Scalars are shown with their value; arrays
// and objects only by their kind.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // Dumps the string compactly with quotes and escapes and without ASCII escaping. Bytes that
      // are not valid UTF-8 become replacement characters instead of throwing.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Any remaining kind, such as binary or discarded values, falls back to a generic word.
    default:
      return "value";
  }
}

Result<SignOption> read_sign_option(const Json& value) {
  SignOption option;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kOptionMembers.size(); ++i) {
      // A short array fails only when the first absent index is reached, after the earlier
      // elements passed. Four booleans give invalid length 4; a non-boolean among them fails first
      // with its type.
      if (i >= value.size()) {
        return fail(invalid_length(value.size(), "struct SignOption with 5 elements"));
      }
      TRY_ASSIGN(option.*kOptionMembers[i].second, boolean(value[i]));
    }
    // Extra elements are noticed only after all five were read. For example, six booleans give
    // invalid length 6, expected fewer elements in array.
    if (value.size() > kOptionMembers.size()) {
      return fail(invalid_length(value.size(), "fewer elements in array"));
    }
    return option;
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct SignOption"));
  // Members are taken in the order they came; others, such as the page's `timestamp`, are
  // ignored.
  std::array<bool, kOptionMembers.size()> seen{};
  // A name given twice is assigned twice, so the later boolean wins. A non-boolean under a known
  // name fails even if another entry with that name is valid.
  for (const auto& [name, member] : value.items()) {
    for (std::size_t i = 0; i < kOptionMembers.size(); ++i) {
      if (name != kOptionMembers[i].first) continue;
      TRY_ASSIGN(option.*kOptionMembers[i].second, boolean(member));
      seen[i] = true;
    }
  }
  // Absent members are reported one at a time in table order, so an object missing both sha1 and
  // append names sha1.
  for (std::size_t i = 0; i < kOptionMembers.size(); ++i) {
    if (!seen[i]) return fail(missing_field(kOptionMembers[i].first));
  }
  return option;
}

Result<TimestampMode> read_timestamp_mode(const Json& value) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("mode");
    if (it != value.end()) tag = &*it;
  } else if (value.is_array()) {
    // An empty array leaves the tag null and fails as a missing `mode` field, just like an object
    // without it.
    if (!value.empty()) tag = &value[0];
  } else {
    return fail(invalid_type(value, "internally tagged enum TimestampMode"));
  }
  if (tag == nullptr) return fail(missing_field("mode"));
  // Tags are matched case-sensitively against the four lowercase names.
  if (!tag->is_string()) return fail(invalid_type(*tag, "variant identifier"));
  const std::string mode = tag->get<std::string>();
  // The automatic and disabled variants carry nothing, so any further members or array elements
  // are ignored for them.
  if (mode == "auto") return TimestampMode::automatic();
  if (mode == "none") return TimestampMode::disabled();
  if (mode == "server") {
    TRY_ASSIGN(std::string address, variant_member(value, "address", "Server"));
    return TimestampMode::server(std::move(address));
  }
  if (mode == "cloud") {
    TRY_ASSIGN(std::string server, variant_member(value, "server", "Cloud"));
    return TimestampMode::cloud(std::move(server));
  }
  return fail(Error(fmt::format("unknown variant `{}`, expected {}", mode, kModeTags)));
}

}  // namespace tarvok::app
