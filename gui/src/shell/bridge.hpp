#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/bridge_call.hpp"
#include "shell/permissions.hpp"
#include "shell/settings_store.hpp"
#include "shell/shell.hpp"

namespace tarvok::shell {

inline constexpr std::string_view kShellPrefix = "shell:";

struct BridgeSettings {
  ResolvedPermissions permissions;
  // The page's settings stores must be files in this folder.
  std::filesystem::path store_folder;
  std::string app_name;
  std::string app_version;
};

// Where every call of the page arrives, on the UI thread: "shell:" commands are checked against
// the permission table and served here; other names go to the application's command handler
// (local pages only). Every answer goes back through the UI queue, behind whatever the command
// emitted before it.
class Bridge {
 public:
  Bridge(Shell& shell, BridgeSettings settings, InvokeHandler handler);

  void handle(const CommandCall& call, Responder::Deliver deliver);

 private:
  Result<nlohmann::ordered_json> shell_command(std::string_view key, const CommandCall& call);
  Result<nlohmann::ordered_json> store_command(std::string_view command, const CommandCall& call);
  Result<nlohmann::ordered_json> window_command(std::string_view command, const CommandCall& call);
  Result<std::shared_ptr<SettingsStore>> store_of(const CommandCall& call);
  std::uint32_t resource_id(const std::shared_ptr<SettingsStore>& store);

  Shell& shell_;
  BridgeSettings settings_;
  InvokeHandler handler_;

  std::mutex stores_mutex_;
  std::map<std::uint32_t, std::shared_ptr<SettingsStore>> stores_;
  std::uint32_t next_rid_ = 1;
};

// The shell's refusal of a call the permission table does not allow.
std::string not_allowed_text(std::string_view name);

}  // namespace tarvok::shell
