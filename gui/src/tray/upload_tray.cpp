#include "tray/upload_tray.hpp"

#include <string>
#include <vector>

#include "app/exit.hpp"
#include "base/log.hpp"
#include "runtime/notify.hpp"
#include "splash/logo_picture.hpp"

namespace tarvok::tray {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

const std::vector<std::uint8_t>& tray_picture() {
  static const std::vector<std::uint8_t> picture = splash::logo_rgba(kTrayIconEdge);
  return picture;
}

shell::TrayIconSetup tray_spec(app::AppState& state, shell::Shell& shell,
                               const std::string& window) {
  shell::TrayIconSetup setup;
  setup.id = kTrayId;
  setup.rgba = tray_picture();
  setup.width = kTrayIconEdge;
  setup.height = kTrayIconEdge;
  setup.tooltip = kTrayTooltip;
  setup.menu = {{std::string(kOpenItem), std::string(kOpenText), true},
                {std::string(kQuitItem), std::string(kQuitText), true}};
  setup.on_menu = [&state, &shell, window](const std::string& id) {
    tray_menu_handler(state, shell, window, id);
  };
  setup.on_event = [&state, &shell, window](const shell::TrayEvent& e) {
    tray_click_handler(state, shell, window, e);
  };
  return setup;
}

}  // namespace

void upload_close_handler(app::AppState& state, shell::Shell& shell, shell::WindowEvent& event) {
  if (event.kind() == shell::WindowEventKind::Focused ||
      event.kind() == shell::WindowEventKind::Input) {
    // The user is back, as with the tray's "open"; a window that no window manager hid or
    // minimised shows it only by being used.
    if (state.exit_after_uploads->exchange(false)) {
      log::info(kLogTarget, "窗口已恢复，上传完成后不再自动退出");
      shell.remove_tray(kTrayId);
    }
    return;
  }
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  const std::shared_ptr<const UploadQueueHandle> queue = state.upload_queue.get();
  std::shared_ptr<UploadTracker> tracker = queue ? queue->tracker : nullptr;
  // A run still to finish has uploads still to come.
  if ((!tracker || tracker->running.load() == 0) && state.sign_runs.running() == 0) return;

  event.prevent_close();
  const std::string label = event.label();
  if (shell.has_tray(kTrayId)) {
    // An earlier close made the tray and its waiting task.
    (void)shell.hide(label);
    return;
  }
  state.exit_after_uploads->store(true);
  Status tray = shell.create_tray(tray_spec(state, shell, label));
  if (tray) {
    (void)shell.hide(label);
  } else {
    // A hidden window with no tray could never be reached again.
    log::warn(kLogTarget, "创建托盘图标失败: {}", tray.error().text());
    (void)shell.minimize(label);
  }
  auto waiting = state.background.spawn(
      [&shell, &runs = state.sign_runs, tracker, flag = state.exit_after_uploads] {
        quit_after_uploads(shell, runs, tracker, flag);
      });
  if (!waiting) {
    // The window stays hidden with the uploads; the tray's quit still ends the program.
    log::warn(kLogTarget, "无法启动等待存档上传的任务: {}", waiting.error().text());
  }
}

void install_upload_close_handler(app::AppState& state, shell::Shell& shell) {
  shell.set_window_event_handler(
      [&state, &shell](shell::WindowEvent& event) { upload_close_handler(state, shell, event); });
}

void tray_menu_handler(app::AppState& state, shell::Shell& shell, std::string_view window,
                       std::string_view item_id) {
  if (item_id == kOpenItem) {
    show_main_window(state, shell, window);
  } else if (item_id == kQuitItem) {
    app::exit_application(shell);
  }
}

void tray_click_handler(app::AppState& state, shell::Shell& shell, std::string_view window,
                        const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEventKind::Click && event.button == shell::MouseButton::Left) {
    show_main_window(state, shell, window);
  }
}

void show_main_window(app::AppState& state, shell::Shell& shell, std::string_view window) {
  state.exit_after_uploads->store(false);
  shell.remove_tray(kTrayId);
  if (!shell.has_window(window)) return;
  (void)shell.show(window);
  (void)shell.set_focus(window);
}

void quit_after_uploads(shell::Shell& shell, const app::SignRuns& runs,
                        const std::shared_ptr<UploadTracker>& tracker,
                        const std::shared_ptr<std::atomic<bool>>& exit_after_uploads) {
  // A run queues each file's upload before it ends, so once the runs are over and then the
  // uploads, nothing is left; a run started meanwhile has called the exit off.
  do {
    runs.wait_idle();
    if (!tracker) continue;
    for (;;) {
      // Armed before the count is read, so an end between the read and the wait still wakes us.
      rt::Notify::Armed armed(tracker->changed);
      if (tracker->running.load() == 0) break;
      armed.wait();
    }
  } while (runs.running() != 0);
  if (exit_after_uploads->load()) app::exit_application(shell);
}

}  // namespace tarvok::tray
