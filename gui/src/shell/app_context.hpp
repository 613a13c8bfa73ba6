#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace tarvok::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// One window the shell creates. Settings the shell decides are not represented.
struct WindowEntry {
  std::string label;
  std::string page;  // path inside the embedded files
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;  // 0: the shell's own minimum
  std::uint32_t min_height = 0;
  bool centred = false;
  bool visible = true;
  bool create_at_start = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus_when_shown = true;
  bool focusable = true;
  bool file_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool javascript_disabled = false;
  // Kept as data only: they configure another platform's web engine and have no meaning for
  // the WebKitGTK view.
  bool browser_extensions = false;
  bool https_scheme = false;
  bool link_previews = true;
  bool form_autofill = true;
  std::string additional_browser_args;
};

struct SecuritySettings {
  // Sent with the page's documents by the scheme handler; empty for none. No nonces or hashes.
  std::string content_security_policy;
  bool global_script_object = false;  // the page reaches the shell only through the bridge
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw pixels: R, G, B, A, rows from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Everything the shell needs to know about the application, fixed when the program is built and
// read-only afterwards.
struct AppContext {
  Identity identity;
  std::vector<WindowEntry> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;
  std::shared_ptr<const AssetProvider> assets;
  WindowIcon icon;
  PackageInfo package;
  std::vector<PermissionManifest> manifests;
  ResolvedPermissions permissions;

  // The entry of the window, or null.
  const WindowEntry* window(std::string_view label) const;
};

// "major.minor.patch", then "-pre" and "+build".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace tarvok::shell
