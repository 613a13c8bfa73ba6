#include "main/gui_run.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/app_context_builder.hpp"
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/exit.hpp"
#include "app/setup_hook.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "main/commands.hpp"
#include "net/http_client.hpp"
#include "platform/data_dir.hpp"
#include "platform/exit_signals.hpp"
#include "platform/folder_follow.hpp"
#include "platform/folder_watch.hpp"
#include "platform/instance.hpp"
#include "platform/settings_file.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/settings_store.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "shell_gtk/launch_options.hpp"
#include "shell_gtk/splash_window.hpp"
#include "shell_gtk/start_gtk.hpp"
#include "shell_gtk/x11_display.hpp"
#include "timestamp/load.hpp"
#include "timestamp/state.hpp"
#include "tray/upload_tray.hpp"
#include "update/download.hpp"

namespace tarvok::main {

namespace {

constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kConfigThreadPanicStatus = 101;

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

// A start that cannot go on says why on stderr and, for a start from a launcher, in a dialog.
[[noreturn]] void refuse_start(const std::string& text, const shell_gtk::LaunchOptions& options) {
  std::fprintf(stderr, "Tarvok: %s\n", text.c_str());
  std::fflush(stderr);
  shell_gtk::show_start_failure(text, options.start_dialog_timeout);
  // The dialog leaves the toolkit's threads and caches behind: end like every other way out,
  // without static destructors (and the leak check) running under them.
  std::fflush(stdout);
  std::_Exit(1);
}

[[noreturn]] void fail_start(const char* what) {
  std::fprintf(stderr, "Tarvok: %s\n", what);
  std::abort();
}

// The generated configuration, built on a thread of its own with a large stack.
shell::AppContext build_app_context(std::shared_ptr<const shell::AssetProvider> assets,
                                    const shell_gtk::LaunchOptions& options) {
  struct Job {
    std::shared_ptr<const shell::AssetProvider> assets;
    std::optional<shell::AppContext> context;
  } job{std::move(assets), std::nullopt};
  const auto body = [](void* p) -> void* {
    auto* job = static_cast<Job*>(p);
    try {
      job->context = app::app_context_builder(job->assets);
    } catch (...) {
      // Left empty: reported below.
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    refuse_start(fmt::format("无法启动配置线程: {}", os_error_text(started)), options);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("Tarvok: building the application configuration failed\n", stderr);
    std::fflush(stderr);
    std::_Exit(kConfigThreadPanicStatus);
  }
  return std::move(*job.context);
}

shell_gtk::WindowSetup window_spec(const shell::AppContext& context,
                                   const shell_gtk::LaunchOptions& options) {
  const shell::WindowEntry* entry = context.window(app::kMainWindow);
  if (entry == nullptr) fail_start("the configuration has no main window");
  shell_gtk::WindowSetup setup;
  setup.label = entry->label;
  setup.page = options.page.empty() ? entry->page : options.page;
  if (setup.page.empty() || setup.page.front() != '/') setup.page.insert(0, "/");
  setup.title = entry->title;
  setup.width = static_cast<int>(entry->width);
  setup.height = static_cast<int>(entry->height);
  setup.min_width = static_cast<int>(entry->min_width);
  setup.min_height = static_cast<int>(entry->min_height);
  setup.centred = entry->centred;
  setup.visible = entry->visible;
  setup.resizable = entry->resizable;
  setup.icon = shell_gtk::TrayPicture{context.icon.rgba, context.icon.width, context.icon.height};
  return setup;
}

// Account keys and the sign password live in this process's memory and in the web view's. The
// dumpable flag covers this process only and is lost across exec; the limit is inherited by the
// web view's processes, so it is set before they start. Builds that a debugger or WebDriver drives
// keep their dumps.
void keep_secrets_out_of_core_dumps() {
#ifndef TARVOK_AUTOMATION
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none {};
  (void)::setrlimit(RLIMIT_CORE, &none);
#endif
}

// A later start on the same folder gets the window back, as the tray's "open" does.
void answer_later_starts(platform::InstanceOwner& instance, app::AppState& state,
                         shell::Shell& shell) {
  const int listener = instance.listener();
  if (listener < 0) return;
  shell_gtk::watch_readable(listener, [&instance, &state, &shell, listener] {
    // Released for an installer's restart, or moved with the folder: nothing more to answer here.
    if (instance.listener() != listener) return false;
    instance.answer([&state, &shell] {
      log::info(kLogTarget, "再次启动：显示已运行的窗口");
      tray::show_main_window(state, shell, app::kMainWindow);
    });
    return true;
  });
}

// Answers later starts on a thread of its own while the window's loop cannot: `doing` names the
// state they would otherwise not learn of. The warning when no thread could be started.
std::optional<std::string> answer_later_starts_on_a_thread(platform::InstanceOwner& instance,
                                                           const rt::StartThread& start_thread,
                                                           void (platform::InstanceOwner::*answer)()
                                                               const,
                                                           std::string_view doing) {
  if (instance.listener() < 0) return std::nullopt;
  Result<std::thread> answering = start_thread([&instance, answer] { (instance.*answer)(); });
  if (!answering) {
    return fmt::format("再次启动将无法得知本程序正在{}: {}", doing, answering.error().text());
  }
  answering->detach();
  return std::nullopt;
}

// From the moment the socket is bound until the loop answers (answered_by_the_loop), a later
// start hears that this program is starting and waits for it, however long the start takes,
// instead of taking it for one that hangs. Before the log exists: a warning is returned for it.
std::optional<std::string> answer_later_starts_while_starting(platform::InstanceOwner& instance) {
  return answer_later_starts_on_a_thread(instance, rt::Runtime::real().start_thread,
                                         &platform::InstanceOwner::answer_starting, "启动");
}

// Registered just before the loop runs: the splash turns the loop by hand earlier, and an
// earlier timer would end the "starting" answers there.
void answered_by_the_loop(platform::InstanceOwner& instance) {
  shell_gtk::after(std::chrono::milliseconds(0), [&instance] { instance.started(); });
}

// Once the loop has ended, a later start hears that this program is ending and waits for it,
// instead of taking it for one that hangs.
void answer_later_starts_while_ending(platform::InstanceOwner& instance, app::AppState& state) {
  if (std::optional<std::string> warning = answer_later_starts_on_a_thread(
          instance, state.runtime.start_thread, &platform::InstanceOwner::answer_ending, "退出")) {
    log::warn(kLogTarget, "{}", *warning);
  }
}

// The installer restarts the program on this folder, so the folder is let go before it starts.
// One that could not be started leaves the program running: it takes the folder back and its
// window comes back with the reason, which the page shows as the command's answer.
void hand_over_folder_for_updates(platform::InstanceOwner& instance,
                                  std::shared_ptr<platform::CheckedFolder> folder,
                                  app::AppState& state, shell::Shell& shell) {
  state.folder_hand_over.release = [&instance] { instance.release(); };
  state.folder_hand_over.stay = [&instance, folder, &state, &shell] {
    // The folder as last checked: one checked again meanwhile is where the lock belongs.
    const platform::PrivateFolder data_dir = folder->current();
    if (Status retaken = instance.retake(data_dir); retaken) {
      answer_later_starts(instance, state, shell);
    } else {
      log::warn(kLogTarget, "无法重新锁定数据目录 {}: {}", data_dir.shown.string(),
                retaken.error().text());
    }
    tray::show_main_window(state, shell, app::kMainWindow);
  };
}

void end_on_signals(shell::Shell& shell) {
  Result<platform::UniqueFd> caught = platform::catch_ending_signals();
  if (!caught) {
    log::warn(kLogTarget, "无法接管退出信号，信号将直接结束程序: {}", caught.error().text());
    return;
  }
  // The web view exists, so the script engine holds its signal by now.
  platform::front_borrowed_signals();
  shell_gtk::on_signal_numbers(caught->release(), [&shell](int signum) {
    const char* name = ::sigabbrev_np(signum);
    log::info(kLogTarget, "收到信号 {} (SIG{})，程序将有序退出", signum, name ? name : "RT");
    shell.request_exit(0);
  });
}

}  // namespace

void gui_run(int argc, char** argv, GuiVariant variant) {
  // While the process is one thread, before any web object exists.
  if (!shell_gtk::inspector_environment_allowed(argc, argv)) {
    shell_gtk::remove_inspector_environment();
  }
  keep_secrets_out_of_core_dumps();
  // Before any thread exists: libcurl's global set-up is not thread-safe, and a peer closing a
  // connection must not kill the process.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::signal(SIGPIPE, SIG_IGN);

  if (shell_gtk::asks_for_help(argc, argv)) {
    std::fputs(shell_gtk::launch_usage().c_str(), stdout);
    std::exit(0);
  }
  if (!shell_gtk::open_display(argc, argv)) {
    std::fputs(
        "Tarvok: cannot open the display; start it inside a graphical session "
        "(DISPLAY or WAYLAND_DISPLAY must name a running display)\n",
        stderr);
    std::exit(1);
  }
  Result<shell_gtk::LaunchOptions> parsed = shell_gtk::parse_launch_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "Tarvok: %s\n", parsed.error().text().c_str());
    std::exit(2);
  }
  const shell_gtk::LaunchOptions options = std::move(*parsed);

  // The folder holds the lock, the settings and the log: only a folder of this user's own.
  // A folder removed or replaced later is checked again the same way.
  Result<std::shared_ptr<platform::CheckedFolder>> checked =
      platform::CheckedFolder::open(platform::private_data_dir);
  if (!checked) refuse_start(checked.error().text(), options);
  const platform::PrivateFolder data_folder = (*checked)->current();
  const platform::SettingsFile settings(*checked, "config.json");
  shell::SettingsStore::reach_through(settings);
  // Every file of the folder is opened through the folder that was checked.
  const std::filesystem::path& data_dir = data_folder.pinned;
  // Before anything is shown or written: a second start on the folder hands over and ends.
  // A wait for a program that is ending is shown while it lasts, and gone before anything else.
  Result<std::unique_ptr<platform::InstanceOwner>> claimed = [&] {
    shell_gtk::EndingWaitNotice notice;
    return platform::claim_data_folder(data_folder, {}, [&notice] { notice.show(); });
  }();
  if (!claimed) refuse_start(claimed.error().text(), options);
  if (!*claimed) std::exit(0);
  // Holds the folder until the process ends.
  platform::InstanceOwner* instance = claimed->release();
  const std::optional<std::string> not_answering = answer_later_starts_while_starting(*instance);

  const bool splash = shell_gtk::show_splash();
  app::open_startup_log(data_folder, settings);
  for (const std::string& warning : instance->warnings()) log::warn(kLogTarget, "{}", warning);
  if (not_answering) log::warn(kLogTarget, "{}", *not_answering);
  if (const std::size_t removed = platform::remove_stale_copies(data_dir / "config.json")) {
    log::info(kLogTarget, "已删除 {} 个遗留的 config.json 临时副本", removed);
  }
  if (const std::size_t removed =
          update::remove_abandoned_downloads(update::default_update_options())) {
    log::info(kLogTarget, "已删除 {} 个中断的更新下载", removed);
  }

  timestamp::LoadedServers servers = timestamp::load_timestamp_servers(settings);

  net::ClientOptions http_options;
  http_options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeout);
  auto http = std::make_shared<net::HttpClient>(http_options);
  auto timestamp_state = std::make_shared<timestamp::TimestampState>(
      std::move(servers.servers), servers.force_probe, http, settings);
  app::AppStateParts parts;
  parts.http = http;
  parts.timestamp_state = timestamp_state;
  // Lives until the process ends: workers may use it to the last moment.
  auto* state = new app::AppState(std::move(parts));

  std::shared_ptr<const shell::AssetProvider> assets =
      variant.assets ? variant.assets
                     : std::make_shared<shell::AssetTable>(shell::embedded_assets());
  const shell::AppContext context = build_app_context(assets, options);
  const std::string& version = context.identity.version;

  shell_gtk::PageOptions page_options;
  page_options.automation = options.automation;
  page_options.developer_extras = options.developer_extras;
  page_options.app_name = "tarvok";
  page_options.app_version = version;
  page_options.content_security_policy = context.security.content_security_policy;
  page_options.file_writes = state->sign_runs.writes();
  if (variant.page_back_within) page_options.page_back_within = *variant.page_back_within;

  auto* shell =
      new shell_gtk::GtkShell(window_spec(context, options), page_options,
                              [assets](std::string_view path) -> std::optional<std::string> {
                                std::optional<Bytes> bytes = assets->get(path);
                                if (!bytes) return std::nullopt;
                                return std::string(bytes->begin(), bytes->end());
                              });
  auto* dispatcher = new app::Dispatcher(*state, *shell);
  CommandSettings command_settings;
  if (!options.remote_config.empty())
    command_settings.init.remote_config_url = options.remote_config;
  register_commands(*dispatcher, command_settings);
  tray::install_upload_close_handler(*state, *shell);
  answer_later_starts(*instance, *state, *shell);
  hand_over_folder_for_updates(*instance, *checked, *state, *shell);
  // A data folder removed under the running program and checked again takes the log, the lock
  // and the socket with it, so that a later start finds this program there.
  platform::follow_data_folder(
      **checked, *instance, log::installed_file_logger(), [instance, state, shell] {
        // Watched by the window's loop, like the first socket.
        shell_gtk::after(std::chrono::milliseconds(0),
                         [=] { answer_later_starts(*instance, *state, *shell); });
      });
  // At once, not at the next use of the folder: a start meanwhile would open a second window, and
  // the log would go on in the folder that went.
  if (Result<std::unique_ptr<platform::FolderWatch>> watch =
          platform::FolderWatch::start(*checked, state->runtime.start_thread)) {
    (void)watch->release();  // watches until the process ends
  } else {
    log::warn(kLogTarget, "数据目录被删除或改名时要到下次使用才会发现: {}", watch.error().text());
  }
  shell::BridgeSettings bridge_settings{context.permissions, data_folder.shown,
                                        context.package.name, version};
  auto* bridge =
      new shell::Bridge(*shell, std::move(bridge_settings),
                        [shell, state, dispatcher, extra = variant.extra_commands](
                            const shell::CommandCall& call, const shell::Responder& responder) {
                          if (extra && extra(*shell, *state, call, responder)) return true;
                          return dispatcher->invoke_handler(call, responder);
                        });

  shell->build([bridge](const shell::CommandCall& call, shell::Responder::Deliver deliver) {
    bridge->handle(call, std::move(deliver));
  });
  app::setup_hook(*shell, splash, version);
  shell_gtk::after(options.splash_timeout, [shell] { app::splash_timeout_fired(*shell); });

  // Every signal that would end the program from outside (Ctrl-C, Ctrl-\, a plain kill, the
  // closing of its terminal, a timer) ends it like quitting does; the loss of the display ends it
  // from inside the X call that saw it. Either way the writes that have begun finish and the
  // stores are flushed.
  shell_gtk::on_display_lost([state] { app::end_process(*state, 1); });
  end_on_signals(*shell);

  answered_by_the_loop(*instance);
  const int status = shell->run();
  // Calls that have not begun never will; running ones go on by the rules below.
  dispatcher->drop_queued();
  answer_later_starts_while_ending(*instance, *state);
  // The files being written finish first, out of sight.
  if (state->sign_runs.writes()->inside() > 0) {
    (void)shell->hide(app::kMainWindow);
    shell_gtk::flush_display();
  }
  app::end_process(*state, status);
}

}  // namespace tarvok::main
