#include "app/app_commands.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/exit.hpp"
#include "app/splash_handover.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "platform/data_dir.hpp"
#include "platform/launch.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::app {
namespace {

// How long "open the log folder" waits to hear that nothing could show it.
constexpr std::chrono::seconds kOpenerVerdict{3};

// Starts the opener on one argument; the child is reaped in the background.
Status open_with_system(AppState& state, const std::string& target) {
  TRY_ASSIGN(pid_t pid, platform::spawn_detached(std::string(kUrlOpener), {target}));
  reap_in_background(state, pid);
  return {};
}

Result<nlohmann::ordered_json> get_timestamp_servers(CommandContext&) {
  // The fixed table order, not the measured speeds.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const timestamp::BuiltinServer& s : timestamp::builtin_timestamp_servers()) {
    out.push_back({{"name", s.name}, {"address", s.address}});
  }
  return out;
}

Result<nlohmann::ordered_json> set_log_level(CommandContext& c) {
  TRY_ASSIGN(std::string text, c.args.text("level"));
  std::optional<log::Level> level = log::parse_log_level(text);
  if (!level) return fail(fmt::format("未知的日志等级: {}", text));
  log::set_log_level(*level);
  return nullptr;
}

Result<nlohmann::ordered_json> open_url(CommandContext& c) {
  TRY_ASSIGN(std::string url, c.args.text("url"));
  if (!is_openable_url(url)) return fail("仅支持 http/https 链接");
  Status started = open_with_system(c.state, url);
  if (!started) {
    return fail(fmt::format("打开链接失败：{}", started.error().root()));
  }
  return nullptr;
}

Result<nlohmann::ordered_json> quit_app(CommandContext& c) {
  exit_application(c.shell);
  return nullptr;
}

Result<nlohmann::ordered_json> close_splash(CommandContext& c) {
  const std::string& window = c.call.caller.window;
  if (window.empty()) return fail("the calling page is not inside a window");
  show_main_window_after_splash(c.shell, window);
  shell::Shell& shell = c.shell;
  const rt::Runtime& runtime = c.state.runtime;
  auto delayed = c.state.background.spawn([&shell, &runtime] {
    runtime.sleep(kSplashCloseDelay);
    shell.close_splash();
  });
  // Without a thread to wait on, the splash closes at once rather than never.
  if (!delayed) shell.close_splash();
  return nullptr;
}

Result<nlohmann::ordered_json> get_data_dir(CommandContext&) {
  return platform::app_data_dir().string();
}

Result<nlohmann::ordered_json> open_log_dir(CommandContext& c) {
  const std::string folder = platform::app_data_dir().string();
  Result<pid_t> pid = platform::spawn_detached(std::string(kUrlOpener), {folder});
  if (!pid) return fail(fmt::format("打开日志目录失败：{}", pid.error().root()));
  // The opener gives up at once when nothing can show a folder; one that found a file manager
  // ends well or is still busy starting it.
  const std::optional<int> status = platform::wait_child_for(*pid, kOpenerVerdict);
  if (!status) {
    reap_in_background(c.state, *pid);
  } else if (*status != 0) {
    return fail(fmt::format("打开日志目录失败：没有可用的文件管理器，日志位于 {}", folder));
  }
  return nullptr;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

void register_app_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_timestamp_servers", get_timestamp_servers);
  dispatcher.add("set_log_level", set_log_level);
  dispatcher.add("open_url", open_url);
  dispatcher.add("quit_app", quit_app);
  dispatcher.add("close_splash", close_splash);
  dispatcher.add("get_data_dir", get_data_dir);
  dispatcher.add("open_log_dir", open_log_dir);
}

}  // namespace tarvok::app
