/*
 * Runs the page's first command. It wires timestamp speed saving into the settings file, tidies
 * the settings and imports old ones, then fetches the remote configuration, completes its links
 * and publishes it in the shared state. The legacy commands registered beside it probe or delete
 * the old configuration folder.
 */
#include "init/init_app.hpp"

#include <cstdlib>
#include <memory>

#include "app/dispatcher.hpp"
#include "base/log.hpp"
#include "init/legacy_import.hpp"
#include "platform/data_dir.hpp"
#include "shell/settings_store.hpp"
#include "timestamp/gate.hpp"

namespace tarvok::init {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

// Opens its own store. When opening fails or the key is absent, nothing is saved, so the file is
// rewritten only when a key was actually removed.
void remove_obsolete_key(const std::filesystem::path& store_path) {
  auto store = shell::SettingsStore::open(store_path, shell::kDefaultAutoSaveDelay);
  if (!store || !(*store)->remove(kObsoleteKey)) return;
  log::debug(kLogTarget, "已删除旧配置键 quick_timestamp_list");
  if (Status saved = (*store)->save(); !saved) {
    log::warn(kLogTarget, "保存 config.json 失败: {}", saved.error().text());
  }
}

// Only an empty link is replaced; a link the remote document gave is kept.
void fill(std::string& link, std::string_view builtin) {
  if (link.empty()) link = builtin;
}

}  // namespace

net::ClientOptions config_client_options() {
  net::ClientOptions options;
  options.timeout = kConfigFetchTimeout;
  return options;
}

std::filesystem::path config_store_path() {
  return platform::app_data_dir() / "config.json";
}

Result<RemoteConfig> fetch_remote_config(const std::string& url,
                                         const net::ClientOptions& options) {
  net::HttpClient client(options);
  net::Request request;
  request.url = url;
  // Set once the response head arrives, to tell a failure while connecting apart from one while
  // reading the body.
  bool head_in = false;
  request.on_head = [&head_in](std::uint16_t, const net::Headers&) {
    head_in = true;
    return true;
  };
  // The status code is not inspected: any body that arrives is handed to the parser.
  auto response = client.send(request);
  if (!response) {
    // A failure once the head was in broke off the body.
    return fail(response.error().to_error().context(head_in ? "read remote config body"
                                                            : "fetch remote config"));
  }
  auto config = read_remote_config(response->body_text());
  if (!config) return fail(std::move(config.error()).context("parse remote config"));
  return config;
}

void fill_default_links(Links& links) {
  fill(links.tarvok_api, kBuiltinApi);
  fill(links.tarvok_api_cdn, kBuiltinApiCdn);
  fill(links.tarvok_home, kBuiltinHome);
  fill(links.tarvok_download, kBuiltinDownload);
}

// Runs after fill_default_links, so the variable wins over both the remote and the built-in API
// links. An empty value leaves both links empty.
void apply_api_override(Links& links) {
  const char* value = std::getenv(kApiOverrideVariable);
  if (value == nullptr || !platform::is_valid_utf8(value)) return;
  links.tarvok_api = value;
  links.tarvok_api_cdn = value;
}

void persist_timestamp_speeds(const std::filesystem::path& store_path,
                              const nlohmann::json& servers) {
  auto store = shell::SettingsStore::open(store_path, shell::kDefaultAutoSaveDelay);
  if (!store) {
    log::warn(kLogTarget, "打开配置 store 失败，时间戳速度未保存: {}", store.error().text());
    return;
  }
  (*store)->set("timestamp_servers", servers);
  if (Status saved = (*store)->save(); !saved) {
    log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", saved.error().text());
  }
}

Result<RemoteConfig> init_app(app::AppState& state, const InitOptions& options) {
  const std::filesystem::path store_path = config_store_path();
  // The hook is installed before the probe at the end, so speeds measured by that probe reach
  // config.json. The lambda holds its own copy of the path.
  state.timestamp_state->install_persist_hook(std::make_shared<const timestamp::SpeedPersistHook>(
      [store_path](const nlohmann::json& servers) {
        persist_timestamp_speeds(store_path, servers);
      }));
  remove_obsolete_key(store_path);
  import_legacy_settings_once(store_path, legacy_config_dir());

  // The settings work above has already run even when this fetch fails. On failure, the state's
  // configuration is left as it was.
  auto loaded = fetch_remote_config(options.remote_config_url, options.http);
  if (!loaded) {
    log::error(kLogTarget, "远端配置加载失败: {}", loaded.error().chain().front());
    return loaded;
  }
  RemoteConfig config = std::move(*loaded);
  fill_default_links(config.links);
  log::info(kLogTarget, "远端配置加载成功");
  apply_api_override(config.links);
  *state.remote_config.write() = config;
  timestamp::probe_if_stale(state.timestamp_state, state.background);
  return config;
}

void register_init_commands(app::Dispatcher& dispatcher, InitOptions options) {
  // The options are moved into the handler once and reused by every later init_app call.
  dispatcher.add(
      "init_app",
      [options = std::move(options)](app::CommandContext& c) -> Result<nlohmann::ordered_json> {
        TRY_ASSIGN(RemoteConfig config, init_app(c.state, options));
        return remote_config_json(config);
      });
  dispatcher.add("get_legacy_config", [](app::CommandContext&) -> Result<nlohmann::ordered_json> {
    std::optional<LegacyConfigInfo> info = probe_legacy_config(legacy_config_dir());
    // A missing legacy folder is answered with null rather than an error.
    if (!info) return nullptr;
    return nlohmann::ordered_json{{"path", info->path}, {"size", info->size}};
  });
  dispatcher.add("delete_legacy_config",
                 [](app::CommandContext&) -> Result<nlohmann::ordered_json> {
                   TRY(remove_legacy_config(legacy_config_dir()));
                   return nullptr;
                 });
}

}  // namespace tarvok::init
