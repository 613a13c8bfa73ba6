#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_call.hpp"

namespace tarvok::shell {

// The shell's own commands of one module ("store", "window", …) as the page names them after
// "shell:" ("shell:store.set"), with the module's default set. Each command also has the two
// permissions "allow-<command>" and "deny-<command>".
struct PermissionManifest {
  std::string module;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;  // commands
  bool part_of_core = true;              // false for a plugin such as the settings store

  bool has_command(std::string_view command) const {
    for (const std::string& c : commands) {
      if (c == command) return true;
    }
    return false;
  }
};

// Who may call: local pages only (remote pages get nothing), in a window whose label matches
// one of `windows`.
struct Grant {
  bool local_only = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;

  bool operator==(const Grant&) const = default;
};

// Keys are "<module>.<command>".
struct ResolvedPermissions {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// The one capability of the application: the permissions it names ("core:default",
// "store:default", "window:allow-show", …) granted to local pages in the listed windows.
struct Capability {
  std::vector<std::string> permissions;
  std::vector<std::string> windows;
};

// Expands the capability's permissions over the manifests; "core:default" is the union of the
// default sets of the core's modules. A permission naming nothing is a bug of the constants
// (throws).
ResolvedPermissions resolve_permissions(const std::vector<PermissionManifest>& manifests,
                                        const Capability& capability);

// A call is allowed when no denial matches and one grant of its key matches the caller.
bool command_allowed(const ResolvedPermissions& table, std::string_view key, const Caller& caller);

}  // namespace tarvok::shell
