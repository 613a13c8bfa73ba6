#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarvok::app {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

constexpr std::array<CommandInfo, 33> kCommands{{
    {"init_app", CommandKind::Task},
    {"set_account", CommandKind::Task},
    {"get_my_certs", CommandKind::Task},
    {"get_user_info", CommandKind::Task},
    {"update_user_name", CommandKind::Task},
    {"probe_account", CommandKind::Task},
    {"clear_account", CommandKind::Task},
    {"verify_password", CommandKind::Task},
    {"set_sign_password", CommandKind::Task},
    {"get_pwd_status", CommandKind::Task},
    {"get_cached_password", CommandKind::Task},
    {"get_timestamp_servers", CommandKind::Inline},
    {"expand_paths", CommandKind::Task},
    {"sign_files_cmd", CommandKind::Task},
    {"get_my_software", CommandKind::Task},
    {"update_my_soft_note", CommandKind::Task},
    {"get_my_reviews", CommandKind::Task},
    {"cancel_my_review", CommandKind::Task},
    {"get_software_entries", CommandKind::Task},
    {"upload_review", CommandKind::Task},
    {"submit_software_review", CommandKind::Task},
    {"parse_installer", CommandKind::Task},
    {"set_log_level", CommandKind::Inline},
    {"check_update", CommandKind::Task},
    {"download_update", CommandKind::Task},
    {"install_update", CommandKind::Task},
    {"open_url", CommandKind::Inline},
    {"quit_app", CommandKind::Inline},
    {"close_splash", CommandKind::Inline},
    {"get_data_dir", CommandKind::Inline},
    {"open_log_dir", CommandKind::Task},
    {"get_legacy_config", CommandKind::Task},
    {"delete_legacy_config", CommandKind::Task},
}};

}  // namespace

std::span<const CommandInfo> command_table() {
  return kCommands;
}

Dispatcher::Dispatcher(AppState& state, shell::Shell& shell) : state_(state), shell_(shell) {}

Dispatcher::~Dispatcher() {
  tasks_.wait_idle();
}

void Dispatcher::add(std::string_view name, CommandBody body) {
  auto info = std::find_if(kCommands.begin(), kCommands.end(),
                           [&](const CommandInfo& c) { return c.name == name; });
  if (info == kCommands.end()) {
    throw std::logic_error(fmt::format("command {} is not in the command table", name));
  }
  std::lock_guard lock(mutex_);
  if (!commands_.emplace(std::string(name), Entry{info->kind, std::move(body)}).second) {
    throw std::logic_error(fmt::format("command {} registered twice", name));
  }
}

bool Dispatcher::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return commands_.find(name) != commands_.end();
}

Result<nlohmann::ordered_json> Dispatcher::run(const Entry& entry, const shell::CommandCall& call) {
  CommandContext context{state_, shell_, call, shell::Args(call.name, call.args)};
  try {
    return entry.body(context);
  } catch (const std::exception& e) {
    // A bug in the command; the page still gets its one answer.
    log::error(kLogTarget, "command {} failed: {}", call.name, e.what());
    return fail(fmt::format("command {} failed: {}", call.name, e.what()));
  }
}

bool Dispatcher::invoke_handler(const shell::CommandCall& call, const shell::Responder& responder) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(call.name);
    if (it == commands_.end()) return false;
    entry = it->second;
  }
  if (entry.kind == CommandKind::Inline) {
    responder(run(entry, call));
    return true;
  }
  tasks_.spawn([this, entry = std::move(entry), call, responder] { responder(run(entry, call)); });
  return true;
}

shell::InvokeHandler Dispatcher::handler() {
  return [this](const shell::CommandCall& call, const shell::Responder& responder) {
    return invoke_handler(call, responder);
  };
}

void Dispatcher::wait_idle() {
  tasks_.wait_idle();
}

}  // namespace tarvok::app
