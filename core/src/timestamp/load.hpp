#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/json_read.hpp"
#include "platform/settings_file.hpp"
#include "timestamp/persist.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::timestamp {

// One stored element: an object with "name", "ewma_ms" (number or null) and "updated_at", or
// the positional [name, ewma_ms] / [name, ewma_ms, updated_at]. Nothing when it is invalid.
std::optional<PersistedServer> read_persisted_server(const json::Value& value);

struct LoadedServers {
  std::vector<ServerSpeed> servers;
  // A stored entry named no built-in server (or one already taken).
  bool force_probe = false;
};

// The built-in servers ordered by the speeds stored under "timestamp_servers" in the settings
// file; servers without a stored speed follow in table order.
LoadedServers load_timestamp_servers(
    const platform::SettingsFile& settings,
    const std::vector<BuiltinServer>& builtin = builtin_timestamp_servers());

}  // namespace tarvok::timestamp
