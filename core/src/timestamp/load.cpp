/*
 * Builds the server speed table from the built-in list and the "timestamp_servers" entries stored
 * in the settings file. read_stored absorbs every failure (unreadable file, bad JSON, missing or
 * non-array list, invalid entries) by yielding fewer entries, so loading itself never fails.
 * Stored entries are matched to built-ins by name, take over their stored speed and time, and come
 * first. The untouched built-ins follow as unmeasured, and then the whole list is sorted by speed.
 */
#include "timestamp/load.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "platform/settings_file.hpp"

namespace tarvok::timestamp {

namespace {

// A number of any form, or null (absent).
json::Field speed_field(std::optional<double>& out) {
  return {"ewma_ms", [&out](const json::Value* value) -> Status {
            // Reset first, so a null or absent value always ends as not measured.
            out.reset();
            if (value == nullptr || value->is_null()) return {};
            switch (value->kind()) {
              // Integers of either sign become doubles; any other kind, such as a string, fails
              // the whole entry.
              case json::Value::Kind::Negative:
                out = static_cast<double>(value->as_negative());
                return {};
              case json::Value::Kind::Unsigned:
                out = static_cast<double>(value->as_unsigned());
                return {};
              case json::Value::Kind::Float:
                out = value->as_float();
                return {};
              default:
                return tl::unexpected(json::type_error("a number", *value));
            }
          }};
}

// The last "timestamp_servers" array of the settings object, or nothing.
const json::Value* stored_list(const json::Value& root) {
  if (root.kind() != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [key, value] : root.members()) {
    // There is no break, so with duplicate keys the last one wins.
    if (key == "timestamp_servers") found = &value;
  }
  // A last key that is not an array hides any earlier key that held an array.
  if (found == nullptr || found->kind() != json::Value::Kind::Array) return nullptr;
  return found;
}

std::vector<PersistedServer> read_stored(const platform::SettingsFile& settings) {
  std::vector<PersistedServer> stored;
  platform::FileText file = settings.read();
  if (file.state != platform::ReadState::Ok) return stored;
  auto root = json::parse(file.text);
  if (!root) return stored;
  const json::Value* list = stored_list(*root);
  if (list == nullptr) return stored;
  for (const json::Value& element : list->items()) {
    // Invalid elements are dropped one by one, and the rest still load.
    if (auto server = read_persisted_server(element)) stored.push_back(std::move(*server));
  }
  return stored;
}

}  // namespace

std::optional<PersistedServer> read_persisted_server(const json::Value& value) {
  // A positional array must have two or three items, and other lengths are rejected before the
  // record reader sees them; objects go straight to it.
  if (value.kind() == json::Value::Kind::Array &&
      (value.items().size() < 2 || value.items().size() > 3)) {
    return std::nullopt;
  }
  PersistedServer out;
  const json::Field fields[] = {
      json::required("name", out.name),
      speed_field(out.ewma_ms),
      json::defaulted("updated_at", out.updated_at),
  };
  if (!json::read_record(value, fields)) return std::nullopt;
  return out;
}

LoadedServers load_timestamp_servers(const platform::SettingsFile& settings,
                                     const std::vector<BuiltinServer>& builtin) {
  std::vector<ServerSpeed> pool;
  for (const BuiltinServer& b : builtin) {
    // An infinite speed marks a server as unmeasured, with 0 as its update time.
    pool.push_back({b.name, b.address, std::numeric_limits<double>::infinity(), 0});
  }
  LoadedServers result;
  for (const PersistedServer& entry : read_stored(settings)) {
    auto it = std::find_if(pool.begin(), pool.end(),
                           [&](const ServerSpeed& s) { return s.name == entry.name; });
    // An unknown name, or a duplicate of one already taken from the pool, sets force_probe, and
    // the entry itself is dropped.
    if (it == pool.end()) {
      result.force_probe = true;
      continue;
    }
    ServerSpeed server = std::move(*it);
    pool.erase(it);
    // Negative, infinite or NaN stored speeds are ignored and the server stays at infinity, but
    // its updated_at is still taken.
    if (entry.ewma_ms && std::isfinite(*entry.ewma_ms) && *entry.ewma_ms >= 0) {
      server.ewma_ms = *entry.ewma_ms + 0.0;  // -0 becomes 0
    }
    server.updated_at = entry.updated_at;
    result.servers.push_back(std::move(server));
  }
  // Built-ins with no stored entry are appended after the stored ones, still unmeasured, before
  // sorting.
  for (ServerSpeed& s : pool) result.servers.push_back(std::move(s));
  sort_by_speed(result.servers);
  log::debug(kLogTarget, "时间戳速度配置读取（{}）: {}",
             platform::shown_name(settings.path()).string(), describe_speeds(result.servers, ", "));
  return result;
}

}  // namespace tarvok::timestamp
