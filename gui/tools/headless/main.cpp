// tarvok-headless: the application's real dispatcher and shell layer on the headless shell,
// driven by JSON lines on standard input; answers and events go to standard output as JSON
// lines, in the order the page would receive them. A test tool, never installed.
//
// Options: --remote-config URL (where init_app fetches the configuration) and --update-folder
// DIR (where download_update puts the installer); the product's own when left out.
//
// Input lines:
//   {"id":1,"cmd":"get_data_dir","args":{}}             a call from the page of window "main"
//     optional "window" (calling window, "" for none) and "local" (false: a foreign page)
//   {"control":"close","window":"main"}                  a close request of the window
//   {"control":"focus","window":"main"}                  the window focused or restored
//   {"control":"tray_menu","tray":"main-tray","item":"open"}
//   {"control":"tray_click","tray":"main-tray","button":"left","pressed":true}
//   {"control":"drop","window":"main","paths":["/a b.exe"]}
//   {"control":"wait"}                                   read on once every earlier call answered
// Output lines:
//   {"id":1,"ok":true,"value":…} / {"id":1,"ok":false,"error":"…"}
//   {"event":"sign-progress","payload":…}
//   {"input_error":"…"} for a line that is not understood
//   {"exit":0} last, when the application ended (quit, last window closed, end of input)
// Each line is written whole as soon as it is due, input or none; several often come in one read,
// so a reader takes lines from its own buffer before it waits on the pipe again.

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/app_context_builder.hpp"
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "main/commands.hpp"
#include "net/http_client.hpp"
#include "platform/data_dir.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_message.hpp"
#include "shell/headless_shell.hpp"
#include "timestamp/load.hpp"
#include "tray/upload_tray.hpp"

namespace {

using namespace tarvok;
using Json = nlohmann::ordered_json;

// The main window where a desktop of 1280 x 800 centres it.
shell::HeadlessShell::Options shell_options(const shell::AppContext& context) {
  shell::HeadlessShell::Options options;
  for (const shell::WindowEntry& w : context.windows) {
    auto x = static_cast<std::int32_t>((1280 - static_cast<std::int64_t>(w.width)) / 2);
    auto y = static_cast<std::int32_t>((800 - static_cast<std::int64_t>(w.height)) / 2);
    options.windows.push_back({w.label, w.title, w.visible, false, false, {x, y}});
  }
  return options;
}

void write_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One line at a time, whole, from the UI thread only.
void print(const Json& line) {
  write_line(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An answer's text goes into its line as it is, as the window's reply takes it.
void print_answer(const Json& id, shell::Answer answer) {
  std::string line = std::move(answer).take_text(Json::error_handler_t::replace);
  line.insert(0, R"(,"ok":true,"value":)");
  line.insert(0, id.dump(-1, ' ', false, Json::error_handler_t::replace));
  line.insert(0, R"({"id":)");
  line.push_back('}');
  write_line(line);
}

// Calls still waiting for their answer.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

shell::MouseButton button_of(const std::string& name) {
  if (name == "right") return shell::MouseButton::Right;
  if (name == "middle") return shell::MouseButton::Middle;
  return shell::MouseButton::Left;
}

// Handles one input line; false for a line that is not understood.
bool handle_line(const std::string& text, shell::HeadlessShell& shell, shell::Bridge& bridge,
                 Pending& pending) {
  std::optional<shell::CallMessage> message = shell::parse_call_message(text);
  if (!message) return false;
  const Json& line = message->others;
  if (message->name) {
    shell::CommandCall call;
    call.name = std::move(*message->name);
    call.args = std::move(message->args);
    call.caller.window = line.value("window", std::string("main"));
    call.caller.local = line.value("local", true);
    Json id = line.value("id", Json());
    if (message->args_error) {
      shell.post([id, error = *message->args_error] {
        print({{"id", id}, {"ok", false}, {"error", error}});
      });
      return true;
    }
    pending.add();
    bool posted = shell.post([&bridge, &pending, call, id] {
      bridge.handle(call, [&pending, id](tarvok::Result<shell::Answer> reply) {
        if (reply) {
          print_answer(id, std::move(*reply));
        } else {
          print({{"id", id}, {"ok", false}, {"error", reply.error().text()}});
        }
        pending.done();
      });
    });
    if (!posted) pending.done();
    return true;
  }
  if (line.contains("cmd")) return false;
  std::string control = line.value("control", std::string());
  if (control == "close") {
    shell.simulate_close_request(line.value("window", std::string("main")));
  } else if (control == "focus") {
    shell.simulate_focus(line.value("window", std::string("main")));
  } else if (control == "tray_menu") {
    shell.simulate_tray_menu(line.value("tray", std::string()), line.value("item", std::string()));
  } else if (control == "tray_click") {
    shell::TrayEvent event{shell::TrayEventKind::Click,
                           button_of(line.value("button", std::string("left"))),
                           line.value("pressed", false)};
    shell.simulate_tray_event(line.value("tray", std::string()), event);
  } else if (control == "wait") {
    pending.wait_idle();
  } else if (control == "drop") {
    std::vector<std::string> paths;
    if (line.contains("paths") && line["paths"].is_array()) {
      for (const auto& p : line["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    shell.simulate_drop(line.value("window", std::string("main")), std::move(paths));
  } else {
    return false;
  }
  return true;
}

// Without a UI thread nothing can run: each call is answered with the reason, in input order.
int answer_without_ui(const std::string& failure) {
  const std::string error = "无法启动界面线程：" + failure;
  std::string text;
  while (std::getline(std::cin, text)) {
    std::optional<shell::CallMessage> message = shell::parse_call_message(text);
    if (!message || !message->name) continue;
    print({{"id", message->others.value("id", Json())}, {"ok", false}, {"error", error}});
  }
  print({{"exit", 1}});
  curl_global_cleanup();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  main::CommandSettings command_settings;
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    if (i + 1 < args.size() && name == "--remote-config") {
      command_settings.init.remote_config_url = args[i + 1];
    } else if (i + 1 < args.size() && name == "--update-folder") {
      command_settings.update.folder = args[i + 1];
    } else {
      std::cerr << "usage: tarvok-headless [--remote-config URL] [--update-folder DIR]\n";
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::filesystem::path data_dir = platform::app_data_dir();
  const platform::SettingsFile settings = platform::SettingsFile::by_name(data_dir / "config.json");

  shell::AppContext context =
      app::app_context_builder(std::make_shared<shell::AssetTable>(shell::embedded_assets()));
  shell::HeadlessShell shell(shell_options(context));
  if (const auto& failure = shell.start_failure()) {
    return answer_without_ui(*failure);
  }
  shell.set_event_sink([](const shell::EmittedEvent& e) {
    print({{"event", e.event}, {"payload", e.payload}});
  });

  net::ClientOptions http_options;
  http_options.timeout = std::chrono::seconds(30);
  timestamp::LoadedServers servers = timestamp::load_timestamp_servers(settings);
  auto http = std::make_shared<net::HttpClient>(http_options);
  int status = 0;
  {
    app::AppState state(app::AppStateParts{
        http, std::make_shared<timestamp::TimestampState>(std::move(servers.servers),
                                                          servers.force_probe, http, settings)});
    app::Dispatcher dispatcher(state, shell);
    main::register_commands(dispatcher, command_settings);
    tray::install_upload_close_handler(state, shell);
    shell::Bridge bridge(
        shell, {context.permissions, data_dir, context.package.name, context.identity.version},
        dispatcher.handler());
    Pending pending;

    std::string text;
    while (!shell.exit_status() && std::getline(std::cin, text)) {
      if (text.empty()) continue;
      if (!handle_line(text, shell, bridge, pending)) {
        shell.post([text] { print({{"input_error", "not understood: " + text}}); });
      }
    }
    // Let every call answer before the loop ends, unless the application ended by itself.
    if (!shell.exit_status()) {
      pending.wait_idle();
      dispatcher.wait_idle();
      shell.request_exit(0);
    }
    status = shell.wait_for_exit();
  }
  print({{"exit", status}});
  curl_global_cleanup();
  return status;
}
