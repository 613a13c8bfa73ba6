#pragma once

// The running version against the update entry of this client in the remote configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "service/remote_config.hpp"
#include "update/download.hpp"

namespace tarvok::update {

// The entry of the Linux client; an installer for another system is never offered here.
inline constexpr std::string_view kClientUpdateKey = "tarvok_client_gui_linux";

// The "."-separated parts of a version text, walked once.
struct VersionParts {
  explicit VersionParts(std::string_view text) : rest(text) {}
  std::string_view rest;
  bool done = false;
};

// The next part that reads as an unsigned 32-bit decimal (an optional leading "+"), skipping the
// parts that do not; nothing at the end.
std::optional<std::uint32_t> next_version_number(VersionParts& parts);

// True when the candidate is newer than the running version. Leading lower-case "v"s are dropped,
// numbers compared in order; when one list is a prefix of the other the longer one is newer.
bool is_newer_version(std::string_view candidate);

// The running version as the page shows it: "v" and the build's version.
std::string current_version();

const UpdateInfo* client_update_entry(const std::map<std::string, UpdateInfo>& updates);

// {info, blocked, current, oneClick, downloadPage} for the page; "config not loaded" before the
// first successful init_app. oneClick says whether download_update would fetch the entry's URL;
// the offered URL is remembered as the only one it fetches.
Result<nlohmann::ordered_json> check_update(app::AppState& state, const UpdateOptions& options);

}  // namespace tarvok::update
