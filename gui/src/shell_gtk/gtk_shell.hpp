#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "shell/bridge_call.hpp"
#include "shell/shell.hpp"
#include "shell/ui_queue.hpp"
#include "shell_gtk/page_view.hpp"
#include "shell_gtk/tray_indicator.hpp"

namespace tarvok::shell_gtk {

// The one window the shell makes, as the generated configuration describes it.
struct WindowSetup {
  std::string label;
  std::string page;  // path inside the embedded files, e.g. "/index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: GTK's own minimum
  int min_height = 0;
  bool centred = true;
  bool visible = false;
  bool resizable = true;
  TrayPicture icon;  // the window icon; empty for none
};

// Routes one call of the page (permission gate, shell commands, the application's commands); the
// answer is delivered on the UI thread.
using PageRouter =
    std::function<void(const shell::CommandCall& call, shell::Responder::Deliver deliver)>;

// The Shell on GTK 3 + WebKitGTK. Built and run on the thread that called gtk_init, which then is
// the UI thread; other members may be called from any thread and hop to it.
class GtkShell final : public shell::Shell {
 public:
  GtkShell(WindowSetup window, PageOptions page_options,
           std::function<std::optional<std::string>(std::string_view)> load_asset);
  ~GtkShell() override;

  // Creates the window (hidden unless the entry says visible) and starts loading its page.
  void build(PageRouter router);
  // Runs the event loop until an exit request or the last window closes; returns the status. The UI
  // queue is closed when it returns.
  int run();

  bool post(std::function<void()> job) override;
  bool on_ui_thread() const override;
  void emit(std::string event, nlohmann::ordered_json payload) override;

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status take_drops(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) const override;
  Result<shell::Position> outer_position(std::string_view label) const override;
  Status set_outer_position(std::string_view label, shell::Position position) override;
  Result<std::string> title(std::string_view label) const override;
  Status set_title(std::string_view label, std::string title) override;
  void set_window_event_handler(std::function<void(shell::WindowEvent&)> handler) override;

  Status create_tray(shell::TrayIconSetup setup) override;
  bool has_tray(std::string_view id) const override;
  bool remove_tray(std::string_view id) override;

  void close_splash() override;
  void request_exit(int status) override;

 private:
  // Runs fn on the UI thread and waits for its result (at once when already there).
  template <typename T, typename F>
  Result<T> on_ui(F fn) const;
  Status check_label(std::string_view label) const;

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  void window_event(shell::WindowEventKind kind);
  static void on_window_destroy(GtkWidget*, gpointer self);
  void answer(std::uint64_t id, Result<shell::Answer> reply);

  WindowSetup setup_;
  PageOptions page_options_;
  std::function<std::optional<std::string>(std::string_view)> load_asset_;
  PageRouter router_;

  std::thread::id ui_thread_;
  mutable shell::UiQueue queue_;
  GtkWidget* window_ = nullptr;  // UI thread only, like everything below
  std::unique_ptr<PageView> page_;
  std::function<void(shell::WindowEvent&)> window_event_handler_;
  std::map<std::string, std::unique_ptr<TrayIndicator>, std::less<>> trays_;
  int exit_status_ = 0;
  bool exit_requested_ = false;
};

}  // namespace tarvok::shell_gtk
