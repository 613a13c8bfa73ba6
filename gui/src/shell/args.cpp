/*
 * Reads typed values out of a command's JSON argument object and turns every mismatch into one
 * argument error text naming the command and the argument. Each public reader first goes through
 * find, which fails the same way for a missing key and for arguments that are not an object. It
 * then checks the JSON type itself, and i32 and i64 share one range check in integer. Args keeps a
 * view of the command name and a reference to the arguments, so both must outlive it.
 */
#include "shell/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarvok::shell {

std::string argument_error_text(std::string_view command, std::string_view name,
                                std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, reason);
}

Error Args::error(std::string_view name, std::string_view reason) const {
  return Error(argument_error_text(command_, name, reason));
}

Result<const nlohmann::ordered_json*> Args::find(std::string_view name) const {
  // Arguments that are not an object, such as null or an array, read as if every key were missing.
  if (args_.is_object()) {
    auto it = args_.find(name);
    if (it != args_.end()) return &*it;
  }
  return fail(error(name, "missing required key"));
}

Result<std::string> Args::text(std::string_view name) const {
  TRY_ASSIGN(const nlohmann::ordered_json* v, find(name));
  if (!v->is_string()) return fail(error(name, "expected a string"));
  return v->get<std::string>();
}

Result<bool> Args::boolean(std::string_view name) const {
  TRY_ASSIGN(const nlohmann::ordered_json* v, find(name));
  if (!v->is_boolean()) return fail(error(name, "expected a boolean"));
  return v->get<bool>();
}

template <typename T>
Result<T> Args::integer(std::string_view name) const {
  TRY_ASSIGN(const nlohmann::ordered_json* v, find(name));
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  Error out_of_range = error(name, fmt::format("expected an integer from {} to {}", lo, hi));
  // Unsigned and signed JSON integers are checked in separate branches, so a large unsigned value
  // is never forced through int64 first. Floats and strings match neither branch and get the same
  // range error.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // For int32, 3000000000 arrives unsigned, exceeds 2147483647 and is refused.
    if (u > static_cast<std::uint64_t>(hi)) return fail(std::move(out_of_range));
    return static_cast<T>(u);
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    // For int32, -3000000000 is below -2147483648 and is refused; for int64 both bounds are the
    // type's own, so every signed value passes.
    if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi)) {
      return fail(std::move(out_of_range));
    }
    return static_cast<T>(s);
  }
  return fail(std::move(out_of_range));
}

Result<std::int32_t> Args::i32(std::string_view name) const {
  return integer<std::int32_t>(name);
}
Result<std::int64_t> Args::i64(std::string_view name) const {
  return integer<std::int64_t>(name);
}

Result<std::vector<std::string>> Args::texts(std::string_view name) const {
  TRY_ASSIGN(const nlohmann::ordered_json* v, find(name));
  if (!v->is_array()) return fail(error(name, "expected an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One item that is not a string fails the whole array, and no partial list is returned.
    if (!item.is_string()) return fail(error(name, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<nlohmann::ordered_json> Args::value(std::string_view name) const {
  TRY_ASSIGN(const nlohmann::ordered_json* v, find(name));
  return *v;
}

}  // namespace tarvok::shell
