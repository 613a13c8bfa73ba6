#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/error.hpp"

namespace tarvok::shell_gtk {

struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayPicture {
  std::vector<std::uint8_t> rgba;  // width x height, R G B A, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A status-notifier tray icon. The indicator protocol shows a picture file and a menu only: it
// has no click signal and no tooltip, so the tooltip becomes the indicator's title and a middle
// click chooses the first menu item. GTK thread only.
class TrayIndicator {
 public:
  // Fails when no tray host runs on the session bus (the icon would never be seen) or the
  // picture cannot be written.
  static Result<std::unique_ptr<TrayIndicator>> create(
      const std::string& id, const TrayPicture& picture, const std::string& tooltip,
      const std::vector<TrayMenuEntry>& menu, std::function<void(const std::string&)> on_menu);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

 private:
  TrayIndicator() = default;
  static void on_item(GtkWidget* item, gpointer self);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
};

// True when a status-notifier host is registered on the session bus.
bool tray_host_available();

}  // namespace tarvok::shell_gtk
