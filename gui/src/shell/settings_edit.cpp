/*
 * Parses the page's one-key edit objects into SettingsEdit values and applies them to one key of a
 * settings object. parse_settings_edit checks only the shape of each kind's argument. The list
 * kinds treat the key's value as comma-separated text: it is split, trimmed, edited and joined
 * back.
 */
#include "shell/settings_edit.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvok::shell {
namespace {

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Read as the page reads an account list: a value that is not text is an empty list.
std::vector<std::string> split_list(const nlohmann::json* value) {
  std::vector<std::string> items;
  if (value == nullptr || !value->is_string()) return items;
  std::string_view rest = value->get_ref<const std::string&>();
  for (;;) {
    // Example: " a, ,b " gives ["a","b"]. Empty pieces between commas are dropped, and the last
    // piece, where comma is npos, takes the rest of the text.
    std::size_t comma = rest.find(',');
    std::string item = trimmed(rest.substr(0, comma));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

// Joins with a bare comma, so a list read as "a, b" is written back as "a,b".
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool all_texts(const nlohmann::json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
}

}  // namespace

Result<SettingsEdit> parse_settings_edit(const nlohmann::json& form) {
  // An object naming two kinds, or none, is refused rather than having one of them picked.
  if (!form.is_object() || form.size() != 1) {
    return fail(
        "edit: expected an object with one of set, erase, fields, list_add, list_remove, "
        "clear_if");
  }
  const auto first = form.begin();
  const std::string& name = first.key();
  const nlohmann::json& arg = first.value();
  using Kind = SettingsEdit::Kind;
  // Set and clear_if accept any JSON value, null included.
  if (name == "set") return SettingsEdit{Kind::Set, arg};
  // The argument of erase is ignored, so {"erase": false} erases too.
  if (name == "erase") return SettingsEdit{Kind::Erase, nullptr};
  if (name == "clear_if") return SettingsEdit{Kind::ClearIf, arg};
  if (name == "fields") {
    if (!arg.is_object()) return fail("edit: fields expects an object");
    return SettingsEdit{Kind::Fields, arg};
  }
  if (name == "list_add" || name == "list_remove") {
    if (!all_texts(arg)) return fail(fmt::format("edit: {} expects an array of texts", name));
    return SettingsEdit{name == "list_add" ? Kind::ListAdd : Kind::ListRemove, arg};
  }
  return fail(fmt::format("edit: unknown kind {}", name));
}

void apply_settings_edit(nlohmann::json& settings, const std::string& key,
                         const SettingsEdit& edit) {
  using Kind = SettingsEdit::Kind;
  auto it = settings.find(key);
  // current is null when the key is absent. ClearIf then does nothing, and the list kinds start
  // from an empty list.
  const nlohmann::json* current = it == settings.end() ? nullptr : &*it;
  switch (edit.kind) {
    case Kind::Set:
      settings[key] = edit.arg;
      return;
    case Kind::Erase:
      settings.erase(key);
      return;
    // ClearAll ignores key and drops every key of settings.
    case Kind::ClearAll:
      settings = nlohmann::json::object();
      return;
    case Kind::ClearIf:
      // Sets "" rather than erasing, and only on exact JSON equality: a stored 5 is not cleared by
      // "5".
      if (current != nullptr && *current == edit.arg) settings[key] = "";
      return;
    case Kind::Fields: {
      // A missing or non-object value is replaced by an object of just the given fields. Example:
      // {"a":1,"b":2} with fields {"b":3} becomes {"a":1,"b":3}.
      nlohmann::json merged =
          current != nullptr && current->is_object() ? *current : nlohmann::json::object();
      for (const auto& [field, value] : edit.arg.items()) merged[field] = value;
      settings[key] = std::move(merged);
      return;
    }
    case Kind::ListAdd:
    case Kind::ListRemove: {
      std::vector<std::string> items = split_list(current);
      for (const auto& v : edit.arg) {
        // Needs every element of arg to be text, as parse_settings_edit checks. Texts are trimmed
        // before matching, so " b" matches "b".
        const std::string item = trimmed(v.get_ref<const std::string&>());
        auto found = std::find(items.begin(), items.end(), item);
        // Add skips texts already present and empty texts, while remove takes out every copy.
        // Example: "a,b" with list_add [" c","a"] becomes "a,b,c".
        if (edit.kind == Kind::ListAdd && found == items.end() && !item.empty()) {
          items.push_back(item);
        } else if (edit.kind == Kind::ListRemove) {
          items.erase(std::remove(items.begin(), items.end(), item), items.end());
        }
      }
      // The key is written back as text even when it held a non-text value or ends up empty, in
      // which case it becomes "".
      settings[key] = join_list(items);
      return;
    }
  }
}

}  // namespace tarvok::shell
