/*
 * Turns the application's one capability into a table of grants keyed by "<module>.<command>",
 * then checks calls against that table. resolve_permissions expands each "module:name" permission
 * through the manifests into one shared grant per key, carrying the capability's windows.
 * command_allowed looks at denials first and grants second. Both match on local origin and exact
 * window label.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvok::shell {
namespace {

// Only the first manifest with the module's name is used.
const PermissionManifest& manifest_of(const std::vector<PermissionManifest>& manifests,
                                      std::string_view module) {
  auto it = std::find_if(manifests.begin(), manifests.end(),
                         [&](const PermissionManifest& m) { return m.module == module; });
  if (it == manifests.end()) throw std::logic_error(fmt::format("no manifest {}", module));
  return *it;
}

// Permission names are kebab-case ("allow-set-focus"), commands snake_case ("set_focus").
std::string command_of(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// A local_only grant refuses a remote caller before any window is compared; the grant's webviews
// are not consulted.
bool grant_matches(const Grant& grant, const Caller& caller) {
  if (grant.local_only && !caller.local) return false;
  // Labels are matched exactly: the one pattern in use names a single window.
  return std::find(grant.windows.begin(), grant.windows.end(), caller.window) !=
         grant.windows.end();
}

bool any_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& map,
                 std::string_view key, const Caller& caller) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Grant& g) { return grant_matches(g, caller); });
}

}  // namespace

ResolvedPermissions resolve_permissions(const std::vector<PermissionManifest>& manifests,
                                        const Capability& capability) {
  ResolvedPermissions out;
  // Every key gets this same grant, so the find before push_back keeps a command reached through
  // two permissions from holding it twice.
  const Grant grant{true, capability.windows, {}};
  auto allow = [&](const std::string& module, const std::string& command) {
    std::vector<Grant>& grants = out.allowed[module + "." + command];
    if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
  };
  for (const std::string& permission : capability.permissions) {
    auto colon = permission.find(':');
    if (colon == std::string::npos) throw std::logic_error("bad permission " + permission);
    std::string module = permission.substr(0, colon);
    std::string name = permission.substr(colon + 1);
    // core:default looks up no manifest of its own and skips every plugin module (part_of_core
    // false).
    if (module == "core" && name == "default") {
      for (const PermissionManifest& m : manifests) {
        if (!m.part_of_core) continue;
        for (const std::string& c : m.default_set) allow(m.module, c);
      }
      continue;
    }
    const PermissionManifest& m = manifest_of(manifests, module);
    if (name == "default") {
      for (const std::string& c : m.default_set) allow(m.module, c);
    } else if (name.starts_with("allow-") && m.has_command(command_of(name.substr(6)))) {
      allow(m.module, command_of(name.substr(6)));
    } else {
      throw std::logic_error("unknown permission " + permission);
    }
  }
  return out;
}

bool command_allowed(const ResolvedPermissions& table, std::string_view key, const Caller& caller) {
  // A matching denial beats any grant, but resolve_permissions itself puts nothing in denied.
  if (any_matches(table.denied, key, caller)) return false;
  return any_matches(table.allowed, key, caller);
}

}  // namespace tarvok::shell
