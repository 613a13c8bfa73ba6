/*
 * Turns JSON text into a Value tree through nlohmann's SAX interface and reads typed records out
 * of it. Builder receives the parser events and keeps a stack of pointers to the open containers.
 * It appends each value to the innermost one, so repeated object keys survive. The read_value
 * overloads check kind and range, and read_record matches an object's members or an array's
 * positions to declared fields before calling each field's reader once.
 */
#include "base/json_read.hpp"

#include <limits>

namespace tarvok::json {
namespace {

// Builds a Value tree from the parser's events, keeping repeated keys.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  // Non-negative integers are stored as Unsigned, so Negative only ever holds values below zero
  // and each integer reader checks one kind per sign.
  bool number_integer(number_integer_t i) {
    return i < 0 ? put(Value(static_cast<std::int64_t>(i)))
                 : put(Value(static_cast<std::uint64_t>(i)));
  }
  bool number_unsigned(number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u))); }
  // A number written with a fraction or exponent stays Float, even 1.0, and so never satisfies an
  // integer reader.
  bool number_float(number_float_t d, const string_t&) { return put(Value(d)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Value(Value::Members{})); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Value::Items{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, the open array, or the open object under key_.
  Value* slot(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind() == Value::Kind::Array) {
      parent.items().push_back(std::move(value));
      return &parent.items().back();
    }
    parent.members().emplace_back(std::move(key_), std::move(value));
    return &parent.members().back().second;
  }

  bool put(Value value) {
    slot(std::move(value));
    return true;
  }

  bool open(Value container) {
    // The check runs before pushing. With max_depth 256, the 257th nested array or object fails,
    // and max_depth 0 accepts only a scalar document.
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("nesting deeper than {} levels", max_depth_);
      return false;
    }
    stack_.push_back(slot(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::size_t max_depth_;
  std::string error_;
};

template <typename Int>
Status read_integer(const Value& value, Int& out, std::string_view expected) {
  // Example: 3000000000 read into std::int32_t exceeds 2147483647 and fails as "expected a 32-bit
  // signed integer, found integer 3000000000". Any negative value read into uint64_t fails too,
  // since the signed branch is compiled out.
  if (value.kind() == Value::Kind::Unsigned &&
      value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    out = static_cast<Int>(value.as_unsigned());
    return {};
  }
  if constexpr (std::numeric_limits<Int>::is_signed) {
    if (value.kind() == Value::Kind::Negative &&
        value.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
      out = static_cast<Int>(value.as_negative());
      return {};
    }
  }
  return tl::unexpected(type_error(expected, value));
}

}  // namespace

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Negative:
      return fmt::format("integer {}", as_negative());
    case Kind::Unsigned:
      return fmt::format("integer {}", as_unsigned());
    case Kind::Float:
      return fmt::format("number {}", as_float());
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      break;
  }
  return "an object";
}

nlohmann::ordered_json Value::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return as_bool();
    case Kind::Negative:
      return as_negative();
    case Kind::Unsigned:
      return as_unsigned();
    case Kind::Float:
      return as_float();
    case Kind::String:
      return as_string();
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : items()) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object:
      break;
  }
  auto out = nlohmann::ordered_json::object();
  // operator[] replaces the value of a key already present, so of repeated keys the last value is
  // kept.
  for (const auto& [key, value] : members()) out[key] = value.to_json();
  return out;
}

std::string compact(const nlohmann::ordered_json& value) {
  // No indentation, non-ASCII left unescaped, and invalid UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  Builder builder(max_depth);
  if (!nlohmann::json::sax_parse(text, &builder)) {
    // A false from the builder stops parsing, and when no message was recorded the generic text is
    // used.
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

Error type_error(std::string_view expected, const Value& found) {
  return Error(fmt::format("expected {}, found {}", expected, found.describe()));
}

Status read_value(const Value& value, bool& out) {
  if (value.kind() != Value::Kind::Bool) return tl::unexpected(type_error("true or false", value));
  out = value.as_bool();
  return {};
}

Status read_value(const Value& value, std::int32_t& out) {
  return read_integer(value, out, "a 32-bit signed integer");
}

Status read_value(const Value& value, std::int64_t& out) {
  return read_integer(value, out, "a 64-bit signed integer");
}

Status read_value(const Value& value, std::uint64_t& out) {
  return read_integer(value, out, "an unsigned 64-bit integer");
}

Status read_value(const Value& value, std::string& out) {
  if (value.kind() != Value::Kind::String) return tl::unexpected(type_error("a string", value));
  out = value.as_string();
  return {};
}

Status read_record(const Value& value, std::span<const Field> fields, ArrayForm array_form) {
  // found[i] holds the value for fields[i]. It stays nullptr for a key that is absent or for a
  // position past the end of the array.
  std::vector<const Value*> found(fields.size(), nullptr);
  if (value.kind() == Value::Kind::Object) {
    for (const auto& [key, member] : value.members()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The first field with a matching name takes the member, and keys matching no field are
        // skipped.
        if (fields[i].name != key) continue;
        if (found[i]) return fail(fmt::format("duplicate key \"{}\"", key));
        found[i] = &member;
        break;
      }
    }
  } else if (value.kind() == Value::Kind::Array) {
    const auto& items = value.items();
    if (items.size() > fields.size()) {
      return fail(fmt::format("expected at most {} values, found {}", fields.size(), items.size()));
    }
    // Example: with three fields, [1, 2] passes by default and leaves the third field missing, but
    // fails under AllValues with "expected 3 values, found 2".
    if (array_form == ArrayForm::AllValues && items.size() < fields.size()) {
      return fail(fmt::format("expected {} values, found {}", fields.size(), items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) found[i] = &items[i];
  } else {
    return tl::unexpected(type_error("an object or an array", value));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Fields are read in declaration order and the first failure ends the read. The field name is
    // added as context only when a value was actually found.
    if (auto ok = fields[i].read(found[i]); !ok) {
      if (found[i]) ok.error().context(std::string(fields[i].name));
      return ok;
    }
  }
  return {};
}

}  // namespace tarvok::json
