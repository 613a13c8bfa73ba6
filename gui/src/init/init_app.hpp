#pragma once

// The page's first command: the speed hook, settings tidying, the legacy import and the remote
// configuration that the other commands read.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "service/remote_config.hpp"

namespace tarvok::app {
class Dispatcher;
}

namespace tarvok::init {

inline constexpr std::string_view kRemoteConfigUrl = "https://tarvok.com/config/tarvok-client.json";
inline constexpr std::string_view kBuiltinApi = "https://api.tarvok.com/v1";
inline constexpr std::string_view kBuiltinApiCdn = "https://api.tarvok-cdn.com/v1";
inline constexpr std::string_view kBuiltinHome = "https://tarvok.com";
inline constexpr std::string_view kBuiltinDownload = "https://tarvok.com/download";
inline constexpr const char* kApiOverrideVariable = "TARVOK_API";
inline constexpr std::string_view kObsoleteKey = "quick_timestamp_list";

// The document is small: a server that trickles it or never answers may not hold the page's
// start for longer than this.
inline constexpr std::chrono::seconds kConfigFetchTimeout{20};

// The client's usual limits for connecting and stalled transfers, and kConfigFetchTimeout for
// the whole exchange.
net::ClientOptions config_client_options();

struct InitOptions {
  std::string remote_config_url{kRemoteConfigUrl};
  net::ClientOptions http = config_client_options();
};

// "config.json" in the data folder.
std::filesystem::path config_store_path();

// GET of the configuration, whatever the status; each failure under its stage's context:
// "fetch remote config", "read remote config body" or "parse remote config".
Result<RemoteConfig> fetch_remote_config(const std::string& url, const net::ClientOptions& options);

// Each empty link takes its built-in value.
void fill_default_links(Links& links);
// TARVOK_API, when set and valid UTF-8 (empty too), replaces both API links.
void apply_api_override(Links& links);

// Stores the speed list under "timestamp_servers" and saves at once; failures are logged.
void persist_timestamp_speeds(const std::filesystem::path& store_path,
                              const nlohmann::json& servers);

// Runs every step; fails only when the configuration cannot be loaded, with the whole chain.
Result<RemoteConfig> init_app(app::AppState& state, const InitOptions& options);

// init_app, get_legacy_config, delete_legacy_config.
void register_init_commands(app::Dispatcher& dispatcher, InitOptions options);

}  // namespace tarvok::init
