/*
 * Shows a tray icon with a menu through the AppIndicator library. create first asks the session
 * bus whether a StatusNotifierWatcher name has an owner. It then writes the icon once per run as a
 * PNG in the private cache folder, builds a GTK menu whose items carry their entry ids as object
 * data, and gives the indicator the folder and the file's stem. Activating an item passes its id
 * to on_menu. The destructor sets the indicator passive, disconnects the item handlers that point
 * to this object and destroys the menu.
 */
#include "shell_gtk/tray_indicator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/cache_dir.hpp"

namespace tarvok::shell_gtk {

namespace {

// Object-data key under which each menu item keeps its own copy of its entry id.
constexpr const char* kItemIdKey = "tarvok-item-id";

// Written once per run: the picture is compiled in and does not change.
Result<std::filesystem::path> write_picture_once(const std::string& id,
                                                 const TrayPicture& picture) {
  // The static mutex and list make later calls for the same id in this run return the path without
  // writing.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto dir = platform::private_cache_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  // Written through the checked folder; the tray host, another program, reads it by its name.
  const std::filesystem::path file = dir->shown / (id + ".png");
  static std::vector<std::string> written;
  for (const auto& done : written) {
    if (done == file.string()) return file;
  }
  // Rejects a picture whose byte count is not width × height × 4 (16×16 needs 1024) before the
  // pixbuf reads them.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return tl::unexpected(Error("tray picture has the wrong size"));
  }
  // The pixbuf borrows the rgba bytes without copying (no destroy function), so they only need to
  // outlive it until the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
      static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr);
  // Saved under a temporary name and then renamed, so a reader never finds a half-written PNG.
  const std::filesystem::path temporary = dir->pinned / (id + ".png.tmp");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error failure(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return tl::unexpected(std::move(failure).context("write tray picture"));
  }
  if (::rename(temporary.c_str(), (dir->pinned / (id + ".png")).c_str()) != 0) {
    return tl::unexpected(os_error("write tray picture", errno));
  }
  // Recorded only after a successful rename, so a failed write is tried again on the next call.
  written.push_back(file.string());
  return file;
}

}  // namespace

// Any of no session bus, a failed call, or no owner of the watcher name gives false; the call
// waits at most 1000 ms.
bool tray_host_available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(
    const std::string& id, const TrayPicture& picture, const std::string& tooltip,
    const std::vector<TrayMenuEntry>& menu, std::function<void(const std::string&)> on_menu) {
  if (!tray_host_available()) return tl::unexpected(Error("no tray host on this desktop"));
  auto file = write_picture_once(id, picture);
  if (!file) return tl::unexpected(std::move(file.error()));

  std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
  tray->on_menu_ = std::move(on_menu);
  tray->menu_ = gtk_menu_new();
  // ref_sink takes ownership of the floating menu; the destructor's unref releases it.
  g_object_ref_sink(tray->menu_);
  GtkWidget* first = nullptr;
  for (const TrayMenuEntry& entry : menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    // Each item owns a copy of its id, freed together with the item.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    // Every item's handler points at this object; the destructor disconnects them before the menu
    // goes.
    g_signal_connect(item, "activate", G_CALLBACK(&TrayIndicator::on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    gtk_widget_show(item);
    if (first == nullptr) first = item;
  }
  // The indicator takes an icon name and a folder, so the file path is split into its stem and its
  // parent.
  const std::string icon_name = file->stem().string();
  tray->indicator_ = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 file->parent_path().c_str());
  app_indicator_set_title(tray->indicator_, tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // Only a menu with at least one entry gets a secondary-activate target: its first item.
  if (first != nullptr) app_indicator_set_secondary_activate_target(tray->indicator_, first);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    // Disconnected first, so no activation during the menu's destruction reaches an object being
    // destroyed.
    gtk_container_foreach(
        GTK_CONTAINER(menu_),
        [](GtkWidget* item, gpointer self) { g_signal_handlers_disconnect_by_data(item, self); },
        this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void TrayIndicator::on_item(GtkWidget* item, gpointer data) {
  auto* self = static_cast<TrayIndicator*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // Items without an id, or an empty on_menu, do nothing.
  if (id != nullptr && self->on_menu_) self->on_menu_(id);
}

}  // namespace tarvok::shell_gtk
