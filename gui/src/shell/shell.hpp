#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::shell {

// Outer position of a window in physical pixels.
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// Focused also stands for a window brought back from the task bar; Input is a key, button or
// scroll the user gave the window, which a window manager may not focus or restore.
enum class WindowEventKind { CloseRequested, Focused, Input };

// One event of one window, handed to the window-event handler on the UI thread.
class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}
  const std::string& label() const { return label_; }
  WindowEventKind kind() const { return kind_; }
  // Keeps the window open after a close request.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class MouseButton { Left, Right, Middle };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  bool pressed = false;  // a click is reported once pressed and once released
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconSetup {
  std::string id;
  std::vector<std::uint8_t> rgba;  // width x height, R G B A, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Both run on the UI thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

// The window shell as the application sees it: one small interface, one implementation per
// platform (the GTK one and HeadlessShell). Unless a member says otherwise it may be called from
// any thread; an implementation moves the work to its UI thread itself.
class Shell {
 public:
  virtual ~Shell() = default;

  // The UI queue: one FIFO drained on the UI thread. False when the shell has shut down and the
  // job was dropped.
  virtual bool post(std::function<void()> job) = 0;
  virtual bool on_ui_thread() const = 0;

  // Sends an event to the page through the UI queue.
  virtual void emit(std::string event, nlohmann::ordered_json payload) = 0;

  // Windows by label; an unknown label fails.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  // The window's page takes file drops from now on; the drops made while it loaded reach it now.
  virtual Status take_drops(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_focused(std::string_view label) const = 0;
  virtual Result<Position> outer_position(std::string_view label) const = 0;
  virtual Status set_outer_position(std::string_view label, Position position) = 0;
  virtual Result<std::string> title(std::string_view label) const = 0;
  virtual Status set_title(std::string_view label, std::string title) = 0;

  // Every window event goes to this one handler, on the UI thread. A close request that the
  // handler does not prevent closes the window; with the last window gone the application ends.
  virtual void set_window_event_handler(std::function<void(WindowEvent&)> handler) = 0;

  // Tray icons by id. Creating fails when the id is taken or the desktop shows no tray.
  virtual Status create_tray(TrayIconSetup setup) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  // False when there was none.
  virtual bool remove_tray(std::string_view id) = 0;

  // Closes the start-up splash when it is still up; nothing otherwise.
  virtual void close_splash() = 0;

  // Asks the event loop to end the application with this status; returns at once. On its way
  // out the shell flushes the settings stores.
  virtual void request_exit(int status) = 0;
};

}  // namespace tarvok::shell
