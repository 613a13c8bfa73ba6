/*
 * Dispatches each page call. Names with the shell prefix are checked against the permission table
 * and answered here by the store, window, app and event commands; other names go to the
 * application's handler, and only for a local caller. Every reply passes through a Responder whose
 * delivery is posted onto the shell's UI queue, so it lands after anything the command emitted.
 * Settings stores opened by the page are named by numeric resource ids kept in a mutex-guarded
 * map, and store_of resolves that id for every store command other than the opening ones.
 */
#include "shell/bridge.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "shell/args.hpp"

namespace tarvok::shell {
namespace {

using Json = nlohmann::ordered_json;

Json to_page(const nlohmann::json& value) {
  return Json(value);
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
  return fmt::format("{} not allowed", name);
}

Bridge::Bridge(Shell& shell, BridgeSettings settings, InvokeHandler handler)
    : shell_(shell), settings_(std::move(settings)), handler_(std::move(handler)) {}

void Bridge::handle(const CommandCall& call, Responder::Deliver deliver) {
  Shell& shell = shell_;
  // The Responder answers at most once, and its delivery is queued on the UI thread instead of
  // running in place.
  Responder responder([&shell, deliver = std::move(deliver)](Result<Answer> reply) {
    shell.post([deliver, reply = std::move(reply)]() mutable { deliver(std::move(reply)); });
  });
  std::string_view name = call.name;
  if (name.starts_with(kShellPrefix)) {
    std::string_view key = name.substr(kShellPrefix.size());
    // The permission check sees the key without the prefix, while the refusal text keeps the full
    // name.
    if (!command_allowed(settings_.permissions, key, call.caller)) {
      responder(fail(not_allowed_text(name)));
      return;
    }
    responder(shell_command(key, call));
    return;
  }
  // Only our own page reaches the application's commands.
  if (!call.caller.local) {
    responder(fail(not_allowed_text(name)));
    return;
  }
  // A missing handler, or one that returns false, yields the unknown-command text. A handler that
  // returns true must answer through the responder itself.
  if (!handler_ || !handler_(call, responder)) responder(fail(unknown_command_text(name)));
}

Result<Json> Bridge::shell_command(std::string_view key, const CommandCall& call) {
  // Splits at the first dot: "store.get" gives module "store" and command "get", while "app" alone
  // gives an empty command, which matches no branch.
  auto dot = key.find('.');
  std::string_view module = key.substr(0, dot);
  std::string_view command = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  if (module == "store") return store_command(command, call);
  if (module == "window") return window_command(command, call);
  if (module == "app" && command == "name") return settings_.app_name;
  if (module == "app" && command == "version") return settings_.app_version;
  Args args(call.name, call.args);
  if (module == "event" && (command == "emit" || command == "emit_to")) {
    if (command == "emit_to") {
      TRY_ASSIGN(std::string target, args.text("target"));
      if (!shell_.has_window(target)) return fail(fmt::format("window not found: {}", target));
    }
    TRY_ASSIGN(std::string event, args.text("event"));
    // The payload is optional and defaults to JSON null.
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
    shell_.emit(std::move(event), std::move(payload));
    return nullptr;
  }
  // An allowed key without an implementation would be a table defect.
  return fail(unknown_command_text(call.name));
}

Result<Json> Bridge::window_command(std::string_view command, const CommandCall& call) {
  const std::string& label = call.caller.window;
  // Each command acts on the caller's own window, and map turns a bare success into a null answer.
  if (command == "show") return shell_.show(label).map([] { return Json(); });
  if (command == "set_focus") return shell_.set_focus(label).map([] { return Json(); });
  if (command == "take_drops") return shell_.take_drops(label).map([] { return Json(); });
  if (command == "is_visible") return shell_.is_visible(label).map([](bool v) { return Json(v); });
  if (command == "is_focused") return shell_.is_focused(label).map([](bool v) { return Json(v); });
  if (command == "title") return shell_.title(label).map([](std::string t) { return Json(t); });
  if (command == "outer_position") {
    return shell_.outer_position(label).map([](Position p) {
      return Json{{"x", p.x}, {"y", p.y}};
    });
  }
  return fail(unknown_command_text(call.name));
}

std::uint32_t Bridge::resource_id(const std::shared_ptr<SettingsStore>& store) {
  std::lock_guard lock(stores_mutex_);
  // The search is linear so that opening the same store twice hands back the same id; new ids
  // count up from 1.
  for (const auto& [rid, s] : stores_) {
    if (s == store) return rid;
  }
  std::uint32_t rid = next_rid_++;
  stores_.emplace(rid, store);
  return rid;
}

Result<std::shared_ptr<SettingsStore>> Bridge::store_of(const CommandCall& call) {
  Args args(call.name, call.args);
  TRY_ASSIGN(std::int64_t rid, args.i64("rid"));
  std::lock_guard lock(stores_mutex_);
  // The id is read as int64, so -1 or 4294967296 gets the invalid-id error instead of being
  // converted; the check and the lookup both happen under the lock.
  auto it = rid < 0 || rid > std::numeric_limits<std::uint32_t>::max()
                ? stores_.end()
                : stores_.find(static_cast<std::uint32_t>(rid));
  if (it == stores_.end()) return fail(fmt::format("resource id {} is invalid", rid));
  return it->second;
}

Result<Json> Bridge::store_command(std::string_view command, const CommandCall& call) {
  Args args(call.name, call.args);
  if (command == "load" || command == "get_store" || command == "hold") {
    TRY_ASSIGN(std::string text, args.text("path"));
    // The page names its file by full path; it may only be a file of the data folder.
    std::filesystem::path path = SettingsStore::normalise(text);
    // Both sides go through the same normalise, and the file's parent must equal the data folder
    // itself, so a file in a subfolder is refused too.
    if (path.parent_path() != SettingsStore::normalise(settings_.store_folder)) {
      return fail(fmt::format("store path outside the data folder: {}", text));
    }
    if (command == "hold") {
      // A change of a file the page could not open: kept here so a reload of the page keeps it.
      TRY_ASSIGN(std::string key, args.text("key"));
      TRY_ASSIGN(Json edit, args.value("edit"));
      return SettingsStore::hold(path, std::move(key), nlohmann::json(edit)).map([] {
        return Json();
      });
    }
    if (command == "get_store") {
      std::shared_ptr<SettingsStore> open = SettingsStore::find(path);
      // get_store only reports a store that is already open, and answers null instead of opening
      // one.
      if (!open) return nullptr;
      return resource_id(open);
    }
    std::chrono::milliseconds delay = kDefaultAutoSaveDelay;
    // autoSave is optional. When present it must be a 32-bit integer of 0 or more; when absent,
    // the default delay applies.
    if (call.args.contains("autoSave")) {
      TRY_ASSIGN(std::int32_t ms, args.i32("autoSave"));
      if (ms < 0) return fail(args.error("autoSave", "expected a delay of 0 or more"));
      delay = std::chrono::milliseconds(ms);
    }
    TRY_ASSIGN(std::shared_ptr<SettingsStore> store, SettingsStore::open(path, delay));
    return resource_id(store);
  }

  // Every remaining store command needs a valid rid, which is checked before its own arguments, so
  // a call with both a bad rid and a bad key reports the rid.
  TRY_ASSIGN(std::shared_ptr<SettingsStore> store, store_of(call));
  if (command == "get") {
    TRY_ASSIGN(std::string key, args.text("key"));
    std::optional<nlohmann::json> value = store->get(key);
    return value ? to_page(*value) : Json();
  }
  if (command == "has") {
    TRY_ASSIGN(std::string key, args.text("key"));
    return store->has(key);
  }
  if (command == "set") {
    TRY_ASSIGN(std::string key, args.text("key"));
    TRY_ASSIGN(Json value, args.value("value"));
    // The ordered argument value is converted to the store's plain json type, and to_page converts
    // it back on the way out.
    store->set(std::move(key), nlohmann::json(value));
    return nullptr;
  }
  if (command == "edit") {
    TRY_ASSIGN(std::string key, args.text("key"));
    TRY_ASSIGN(Json form, args.value("edit"));
    TRY_ASSIGN(SettingsEdit edit, parse_settings_edit(nlohmann::json(form)));
    store->edit(std::move(key), std::move(edit));
    return nullptr;
  }
  if (command == "delete") {
    TRY_ASSIGN(std::string key, args.text("key"));
    return store->remove(key);
  }
  if (command == "clear" || command == "reset") {
    // The store has no defaults, so a reset empties it as a clear does.
    store->clear();
    return nullptr;
  }
  if (command == "keys") return Json(store->keys());
  if (command == "values") {
    Json out = Json::array();
    for (const auto& v : store->values()) out.push_back(to_page(v));
    return out;
  }
  if (command == "entries") {
    Json out = Json::array();
    // Each entry goes out as a two-item array of key and value.
    for (const auto& [k, v] : store->entries()) out.push_back(Json::array({k, to_page(v)}));
    return out;
  }
  if (command == "length") return store->length();
  if (command == "reload") return store->reload().map([] { return Json(); });
  if (command == "save") return store->save().map([] { return Json(); });
  return fail(unknown_command_text(call.name));
}

}  // namespace tarvok::shell
