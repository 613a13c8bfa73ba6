#pragma once

// The one way service and configuration records are read from JSON. A parsed document keeps
// every member of an object, repeated keys included, so a record can refuse a key it lists
// twice. Records are read by declaring their fields in order:
//   - keys match exactly; keys a record does not list are skipped, whatever their value;
//   - a listed key given twice fails the read;
//   - a record may also come as an array of its values in field order; values may be left off
//     the end where keys may be missing, more values than fields fail;
//   - integers must be JSON integers in range (no fractions, no quoted numbers).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  using Members = std::vector<std::pair<std::string, Value>>;
  using Items = std::vector<Value>;

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::int64_t i) : data_(i) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(double d) : data_(d) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Items items) : data_(std::move(items)) {}
  explicit Value(Members members) : data_(std::move(members)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Items& items() const { return std::get<Items>(data_); }
  Items& items() { return std::get<Items>(data_); }
  const Members& members() const { return std::get<Members>(data_); }
  Members& members() { return std::get<Members>(data_); }

  // "null", "a boolean", "integer 5", "number 1.5", "a string", "an array", "an object".
  std::string describe() const;
  // As a plain JSON value; of a repeated key the last one stays.
  nlohmann::ordered_json to_json() const;

 private:
  // Negative integers as int64, others as uint64, so every JSON integer in range is exact.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Items,
               Members>
      data_;
};

// Compact JSON text (no white space, non-ASCII as it is); invalid UTF-8 becomes U+FFFD.
std::string compact(const nlohmann::ordered_json& value);

// An optional value for a record written to JSON: absent is null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Deeper documents are refused rather than risking the stack when they are torn down.
inline constexpr std::size_t kDefaultMaxDepth = 256;

// Parses one JSON text; only white space may follow the value, and arrays and objects may nest
// at most `max_depth` levels.
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

Error type_error(std::string_view expected, const Value& found);

// Value readers: each fails with "expected …, found …" on a wrong type or an integer out of range.
Status read_value(const Value& value, bool& out);
Status read_value(const Value& value, std::int32_t& out);
Status read_value(const Value& value, std::int64_t& out);
Status read_value(const Value& value, std::uint64_t& out);
Status read_value(const Value& value, std::string& out);

template <typename T>
Status read_value(const Value& value, std::vector<T>& out) {
  if (value.kind() != Value::Kind::Array) return tl::unexpected(type_error("an array", value));
  out.clear();
  out.reserve(value.items().size());
  for (std::size_t i = 0; i < value.items().size(); ++i) {
    T item{};
    if (auto ok = read_value(value.items()[i], item); !ok) {
      return tl::unexpected(std::move(ok.error()).context(fmt::format("[{}]", i)));
    }
    out.push_back(std::move(item));
  }
  return {};
}

// One declared field: its key and what to do with the value found under it or at its
// position (nullptr when missing).
struct Field {
  std::string_view name;
  std::function<Status(const Value*)> read;
};

enum class ArrayForm : std::uint8_t { TrailingMayBeMissing, AllValues };

// Reads an object or its positional array form into the declared fields.
Status read_record(const Value& value, std::span<const Field> fields,
                   ArrayForm array_form = ArrayForm::TrailingMayBeMissing);

// Missing or null fails.
template <typename T>
Field required(std::string_view name, T& out) {
  return {name, [name, &out](const Value* value) -> Status {
            if (!value) return fail(fmt::format("missing key \"{}\"", name));
            return read_value(*value, out);
          }};
}

// Missing keeps the default; null is a wrong type like any other.
template <typename T>
Field defaulted(std::string_view name, T& out) {
  return {name, [&out](const Value* value) -> Status {
            if (!value) return {};
            return read_value(*value, out);
          }};
}

// Missing or null keeps the default.
template <typename T>
Field nullable(std::string_view name, T& out) {
  return {name, [&out](const Value* value) -> Status {
            if (!value || value->is_null()) return {};
            return read_value(*value, out);
          }};
}

// Missing or null is absent.
template <typename T>
Field optional(std::string_view name, std::optional<T>& out) {
  return {name, [&out](const Value* value) -> Status {
            out.reset();
            if (!value || value->is_null()) return {};
            T read{};
            TRY(read_value(*value, read));
            out = std::move(read);
            return {};
          }};
}

// Parses the text and reads it as T; only white space may follow.
template <typename T>
Result<T> read_text(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
  TRY_ASSIGN(Value value, parse(text, max_depth));
  T out{};
  TRY(read_value(value, out));
  return out;
}

}  // namespace tarvok::json
