#include "app/app_context_builder.hpp"

#include <stdexcept>

#include "base/version.hpp"

namespace tarvok::app {
namespace {

shell::WindowEntry main_window_entry() {
  shell::WindowEntry w;
  w.label = kMainWindow;
  w.page = "index.html";
  w.title = kMainWindowTitle;
  w.width = 1000;
  w.height = 700;
  // The sign screen, the certificate bar and the review wizard are laid out down to this size.
  w.min_width = 760;
  w.min_height = 520;
  w.centred = true;
  w.visible = false;  // shown by the splash hand-over or by the page
  w.file_drop = true;
  w.additional_browser_args = "--disable-features=CalculateNativeWinOcclusion";
  return w;
}

// What the page may call of the shell, module by module.
std::vector<shell::PermissionManifest> manifests() {
  return {
      {"app", {"name", "version"}, {"name", "version"}, true},
      {"event", {"emit", "emit_to"}, {"emit", "emit_to"}, true},
      {"window",
       {"is_visible", "is_focused", "outer_position", "title", "show", "set_focus", "take_drops"},
       {"is_visible", "is_focused", "outer_position", "title"},
       true},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save", "edit", "hold"},
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save", "edit", "hold"},
       false},
  };
}

// A green rounded square with a white "T".
shell::WindowIcon window_icon() {
  constexpr std::uint32_t kEdge = 32;
  shell::WindowIcon icon{kEdge, kEdge, std::vector<std::uint8_t>(kEdge * kEdge * 4, 0)};
  auto inside_rounded = [](int x, int y) {
    constexpr int r = 6;
    int cx = x < r ? r : (x > 31 - r ? 31 - r : x);
    int cy = y < r ? r : (y > 31 - r ? 31 - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (!inside_rounded(x, y)) continue;
      bool letter =
          (y >= 9 && y < 13 && x >= 9 && x < 23) || (y >= 13 && y < 24 && x >= 14 && x < 18);
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
      p[0] = letter ? 255 : 46;
      p[1] = letter ? 255 : 159;
      p[2] = letter ? 255 : 90;
      p[3] = 255;
    }
  }
  return icon;
}

}  // namespace

shell::AppContext app_context_builder(std::shared_ptr<const shell::AssetProvider> assets) {
  shell::AppContext c;
  c.windows.push_back(main_window_entry());
  // Defence in depth: the page runs its own script files only. The dialog frame injects style
  // elements, hence inline styles.
  c.security.content_security_policy =
      "default-src 'self'; script-src 'self'; object-src 'none'; style-src 'self' 'unsafe-inline'";
  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/icon.icns", "icons/icon.ico"};
  c.identity = {std::string(kProductName), std::string(client_version()), "dev.tarvok.client"};

  auto version = shell::parse_semantic_version(client_version());
  // The version is a constant of the build: failing to read it is a defect, not a user error.
  if (!version) throw std::logic_error(version.error().text());
  c.package = {std::string(kProductName), *version, "Tarvok", "Tarvok Client GUI", "tarvok-gui"};

  c.manifests = manifests();
  c.permissions = shell::resolve_permissions(
      c.manifests, {{"core:default", "store:default", "window:allow-show", "window:allow-set-focus",
                     "window:allow-take-drops"},
                    {std::string(kMainWindow)}});
  c.assets = std::move(assets);
  c.icon = window_icon();
  return c;
}

}  // namespace tarvok::app
