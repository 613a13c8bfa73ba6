#pragma once

// Closing the main window while a sign run or archive uploads run keeps the program alive in the
// tray until the runs and their uploads have ended, unless the user brings the window back or
// quits from the tray menu.

#include <atomic>
#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "shell/shell.hpp"

namespace tarvok::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Tarvok 正在后台上传存档，上传完成后自动退出";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kOpenText = "打开主界面";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kQuitText = "退出（放弃上传）";
inline constexpr int kTrayIconEdge = 64;

// The shell's window-event handler; runs on the UI thread. On a close request with no run and no
// upload running the close goes on; otherwise the window is hidden, the tray shown and a task
// started that ends the program once the runs and uploads are done. Without a tray host the
// window is minimised instead, so the user can still reach it. A focused or restored window, or
// input in it, calls that exit off.
void upload_close_handler(app::AppState& state, shell::Shell& shell, shell::WindowEvent& event);

// Makes upload_close_handler the shell's window-event handler. The state and the shell must
// outlive the shell's event loop.
void install_upload_close_handler(app::AppState& state, shell::Shell& shell);

// The tray acts on the window whose close made it. "open" brings that window back, "quit" ends
// the program without waiting for the uploads (running sign tasks still finish their writes);
// other ids are ignored.
void tray_menu_handler(app::AppState& state, shell::Shell& shell, std::string_view window,
                       std::string_view item_id);

// Every left-button click, pressed or released, brings the window back; nothing else does.
void tray_click_handler(app::AppState& state, shell::Shell& shell, std::string_view window,
                        const shell::TrayEvent& event);

// Cancels the exit after the uploads, removes the tray icon and shows and focuses the window.
void show_main_window(app::AppState& state, shell::Shell& shell, std::string_view window);

// Blocks until no sign run runs and the tracker (if any) counts no running upload, then ends the
// program when the flag still asks for it.
void quit_after_uploads(shell::Shell& shell, const app::SignRuns& runs,
                        const std::shared_ptr<UploadTracker>& tracker,
                        const std::shared_ptr<std::atomic<bool>>& exit_after_uploads);

}  // namespace tarvok::tray
