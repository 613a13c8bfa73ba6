#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/settings_file.hpp"
#include "runtime/runtime.hpp"
#include "timestamp/persist.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::net {
class HttpClient;
}

namespace tarvok::timestamp {

// The one shared time-stamp state of the process.
struct TimestampState {
  TimestampState(std::vector<ServerSpeed> servers, bool force_probe,
                 std::shared_ptr<net::HttpClient> http, platform::SettingsFile settings,
                 rt::Runtime runtime = rt::Runtime::real(),
                 std::vector<BuiltinServer> builtin = builtin_timestamp_servers())
      : http(std::move(http)),
        settings(std::move(settings)),
        runtime(std::move(runtime)),
        builtin(std::move(builtin)) {
    speeds.servers = std::move(servers);
    speeds.force_probe = force_probe;
  }

  // Held only for copies, arithmetic and checks; never across a network exchange or file I/O.
  std::mutex speeds_mutex;
  SpeedTable speeds;

  std::shared_ptr<net::HttpClient> http;
  // Where the speeds are stored when no settings store takes them.
  platform::SettingsFile settings;

  std::mutex persist_hook_mutex;
  std::shared_ptr<const SpeedPersistHook> persist_hook;

  rt::Runtime runtime;
  // The servers a background probe asks; tests point these at local authorities.
  std::vector<BuiltinServer> builtin;

  void install_persist_hook(std::shared_ptr<const SpeedPersistHook> hook) {
    std::shared_ptr<const SpeedPersistHook> previous;
    {
      std::lock_guard lock(persist_hook_mutex);
      previous = std::exchange(persist_hook, std::move(hook));
    }
  }
};

}  // namespace tarvok::timestamp
