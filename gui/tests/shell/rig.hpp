/*
 * Wires the application for tests as the shell would run it: a headless shell, the app state, a
 * dispatcher with the registered commands, and the bridge, given the context's permissions and the
 * dispatcher's handler. Rig::call posts a call to the shell's UI thread as the page would, then
 * blocks on a promise until the bridge answers. The state starts with the built-in time-stamp
 * servers and a runtime whose sleeps return at once.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/app_context_builder.hpp"
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "main/commands.hpp"
#include "platform/data_dir.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "timestamp/servers.hpp"
#include "timestamp/state.hpp"

namespace tarvok::test {

inline shell::HeadlessShell::Options main_window_options() {
  shell::HeadlessShell::Options options;
  options.windows.push_back({"main", "Tarvok 自助签名客户端", false, false, false, {140, 50}});
  return options;
}

inline std::shared_ptr<timestamp::TimestampState> idle_timestamp_state(
    const std::filesystem::path& settings) {
  std::vector<timestamp::ServerSpeed> servers;
  for (const auto& s : timestamp::builtin_timestamp_servers()) {
    // Each built-in server starts with an infinite timing value instead of a measured one.
    servers.push_back({s.name, s.address, std::numeric_limits<double>::infinity(), 0});
  }
  return std::make_shared<timestamp::TimestampState>(std::move(servers), false, nullptr,
                                                     platform::SettingsFile::by_name(settings));
}

// What the page reads of an answer.
inline Result<nlohmann::ordered_json> value_of(Result<shell::Answer>& answer) {
  // An error from the bridge passes through unchanged. Otherwise the answer is consumed to take
  // its value, which leaves answer moved from.
  if (!answer) return tl::unexpected(answer.error());
  return std::move(*answer).take_value();
}

// A shell, the one state and the dispatcher with every registered command, as the application
// wires them; sleeps of the state's runtime return at once.
struct Rig {
  enum Commands { All, None };

  // The members are built in declaration order. The dispatcher needs state and shell, and the
  // bridge needs shell, context and the dispatcher's handler, so that order must hold. With None,
  // no command is registered.
  explicit Rig(Commands commands = All,
               shell::HeadlessShell::Options options = main_window_options(),
               std::filesystem::path settings = "config.json", rt::Runtime runtime = no_sleep(),
               ServiceLimits limits = {})
      : shell(std::move(options)),
        state(app::AppStateParts{nullptr, idle_timestamp_state(settings), std::move(runtime),
                                 limits}),
        dispatcher(state, shell),
        context(app::app_context_builder(
            std::make_shared<shell::AssetTable>(shell::embedded_assets()))),
        bridge(shell, {context.permissions, platform::app_data_dir(), "Tarvok", "2.4.0"},
               dispatcher.handler()) {
    if (commands == All) main::register_commands(dispatcher);
  }

  static rt::Runtime no_sleep() {
    rt::Runtime r = rt::Runtime::real();
    // Only sleep is replaced; every other part stays the real runtime.
    r.sleep = [](std::chrono::milliseconds) {};
    return r;
  }

  // Hands the call to the bridge on the UI thread, as the page would, and waits for its answer.
  Result<nlohmann::ordered_json> call(
      std::string name, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
      std::string window = "main", bool local = true) {
    auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto got = answer->get_future();
    shell::CommandCall c{std::move(name), std::move(args), {local, std::move(window)}};
    // The call and the shared promise are copied into the job, so the promise lives as long as the
    // bridge keeps its callback.
    shell.post([this, c, answer] {
      bridge.handle(c, [answer](Result<shell::Answer> r) { answer->set_value(value_of(r)); });
    });
    return got.get();
  }

  shell::HeadlessShell shell;
  app::AppState state;
  app::Dispatcher dispatcher;
  shell::AppContext context;
  shell::Bridge bridge;
};

}  // namespace tarvok::test
