#pragma once

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::test {

// Speeds measured a moment ago in APPDATA's settings, so a run of the tool starts no probe of the
// public time-stamp servers.
inline void write_fresh_speeds(const std::filesystem::path& appdata) {
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& s : timestamp::builtin_timestamp_servers()) {
    servers.push_back({{"name", s.name}, {"ewma_ms", 100}, {"updated_at", std::time(nullptr)}});
  }
  std::filesystem::create_directories(appdata / "Tarvok");
  write_text(appdata / "Tarvok" / "config.json",
             nlohmann::json{{"timestamp_servers", servers}}.dump());
}

}  // namespace tarvok::test
