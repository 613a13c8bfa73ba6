#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/ui_queue.hpp"

namespace tarvok::shell {

struct HeadlessWindow {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  Position position;
};

struct EmittedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

// The shell without a display: its own UI thread drains the queue, windows and tray icons are
// plain records, and what a desktop would do (close a window, choose a tray item, drop files) is
// simulated. Tests and the headless tool drive the real application code through it.
class HeadlessShell : public Shell {
 public:
  struct Options {
    std::vector<HeadlessWindow> windows;
    bool tray_available = true;  // false: the desktop shows no tray, creating one fails
    bool splash_shown = false;
  };

  // When the UI thread cannot be started, the shell is born ended (exit status 1, every post
  // refused) and start_failure() says why.
  explicit HeadlessShell(Options options, const rt::StartThread& start = rt::start_system_thread);
  // Ends the UI thread as an exit request would, if nothing asked for it before.
  ~HeadlessShell() override;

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
  Result<Position> outer_position(std::string_view label) const override;
  Status set_outer_position(std::string_view label, Position position) override;
  Result<std::string> title(std::string_view label) const override;
  Status set_title(std::string_view label, std::string title) override;
  void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;

  Status create_tray(TrayIconSetup setup) override;
  bool has_tray(std::string_view id) const override;
  bool remove_tray(std::string_view id) override;

  void close_splash() override;
  void request_exit(int status) override;

  // What a desktop would do; each runs on the UI thread in queue order.
  void simulate_close_request(std::string label);
  void simulate_focus(std::string label);
  void simulate_input(std::string label);
  void simulate_tray_menu(std::string tray_id, std::string item_id);
  void simulate_tray_event(std::string tray_id, TrayEvent event);
  // The drag-and-drop events a file drop gives the page: enter, over, then drop with the paths.
  void simulate_drop(std::string label, std::vector<std::string> paths);

  // Events in the order the page received them.
  std::vector<EmittedEvent> events() const;
  // Called on the UI thread for every event as the page receives it.
  void set_event_sink(std::function<void(const EmittedEvent&)> sink);
  std::optional<HeadlessWindow> window(std::string_view label) const;
  std::optional<TrayIconSetup> tray(std::string_view id) const;
  bool splash_open() const;
  std::size_t splash_close_requests() const;

  // Waits until everything posted before this call has run on the UI thread.
  void sync();
  // Blocks until the UI loop has ended after an exit request and the stores were flushed.
  int wait_for_exit();
  std::optional<int> exit_status() const;
  const std::optional<std::string>& start_failure() const { return start_failure_; }

 private:
  void ui_loop();
  void record_event(EmittedEvent event);
  // The caller holds state_mutex_.
  HeadlessWindow* find_locked(std::string_view label);
  // Hands the event of an existing window to the handler, outside the lock; empty for none.
  std::optional<WindowEvent> deliver_window_event(const std::string& label, WindowEventKind kind);
  const HeadlessWindow* find_locked(std::string_view label) const;
  Status with_window(std::string_view label, const std::function<void(HeadlessWindow&)>& change);

  UiQueue queue_;

  mutable std::mutex state_mutex_;
  std::condition_variable exit_cv_;
  std::vector<HeadlessWindow> windows_;
  std::map<std::string, TrayIconSetup, std::less<>> trays_;
  bool tray_available_;
  bool splash_open_;
  std::size_t splash_close_requests_ = 0;
  std::function<void(WindowEvent&)> window_handler_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> event_sink_;
  std::optional<int> exit_requested_;
  bool exited_ = false;
  std::optional<std::string> start_failure_;

  std::thread ui_thread_;
};

}  // namespace tarvok::shell
