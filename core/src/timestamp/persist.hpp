#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/settings_file.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

// The stored form of one server under "timestamp_servers".
struct PersistedServer {
  std::string name;
  std::optional<double> ewma_ms;  // absent = not measured (null)
  std::uint64_t updated_at = 0;

  bool operator==(const PersistedServer&) const = default;
};

// Stores the "timestamp_servers" array through the settings store; reports its own failures.
using SpeedPersistHook = std::function<void(const nlohmann::json& servers)>;

// ewma_ms rounded to one decimal, null when not measured.
PersistedServer to_persisted(const ServerSpeed& server);
nlohmann::json persisted_json(const PersistedServer& server);
// The array in table order; keys of each object in ascending byte order.
nlohmann::json persisted_servers_json(const std::vector<ServerSpeed>& servers);

// Writes the array under "timestamp_servers" into the settings file through a temporary file
// and a rename, keeping the file's other keys. Failures are logged, never returned. Writes of
// one process are serialised.
void write_timestamp_servers_file(const platform::SettingsFile& settings,
                                  const nlohmann::json& servers);

}  // namespace tarvok::timestamp
