#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../shell/rig.hpp"
#include "../shell/test_util.hpp"
#include "file_fixture.hpp"
#include "http_peer.hpp"
#include "init/init_app.hpp"
#include "platform/data_dir.hpp"

namespace tarvok::test {

// Removes an environment variable for one test and puts the old value back.
class ScopedUnset {
 public:
  explicit ScopedUnset(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  ~ScopedUnset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The settings file as JSON; null when missing or unreadable.
inline nlohmann::json read_settings(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_text(path), nullptr, false);
}

// The application in a temporary home: data folder, legacy folder and a loopback peer serving
// the remote configuration; TARVOK_API unset. The stored time-stamp speeds are fresh, so no
// background probe starts unless a test makes them stale.
struct InitRig {
  // `url`: where the configuration is fetched; the peer's when empty.
  explicit InitRig(std::string url = {}) {
    auto& ts = *app.state.timestamp_state;
    std::lock_guard lock(ts.speeds_mutex);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (auto& s : ts.speeds.servers) {
      s.ewma_ms = 100;
      s.updated_at = now;
    }
    // A probe, when a test lets one start, asks the loopback peer only.
    ts.http = std::make_shared<net::HttpClient>();
    ts.builtin.clear();
    for (const auto& s : ts.speeds.servers) ts.builtin.push_back({s.name, peer.url("/tsa")});
    if (url.empty()) url = config_url();
    init::register_init_commands(app.dispatcher, {url, init::config_client_options()});
  }

  std::string config_url() const { return peer.url("/config/tarvok-client.json"); }
  std::filesystem::path store_path() const { return appdata / "Tarvok" / "config.json"; }
  std::filesystem::path legacy_dir() const { return program_data / "Penwright"; }

  test::TempDir home;
  std::filesystem::path appdata = home.path() / "appdata";
  std::filesystem::path program_data = home.path() / "programdata";
  ScopedEnv appdata_env{"APPDATA", appdata.string()};
  ScopedEnv program_data_env{"ProgramData", program_data.string()};
  ScopedUnset api_env{init::kApiOverrideVariable};
  HttpPeer peer;
  Rig app{Rig::None, main_window_options(), store_path()};
};

}  // namespace tarvok::test
