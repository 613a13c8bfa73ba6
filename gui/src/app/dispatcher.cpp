/*
 * Routes the page's command calls. A fixed table gives each command name its kind. add binds a
 * body to a name in that table, and invoke_handler looks the body up under the mutex. Inline calls
 * are answered on the calling thread; the others are posted to a task or local worker pool. answer
 * builds the context, turns a thrown exception into a failed answer, responds once, then runs
 * after_answer.
 */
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

// The kind set here picks the lane, and registering a body cannot change it. A new command needs a
// row here and a larger count.
constexpr std::array<CommandInfo, 34> kCommands{{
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
    {"get_cached_password", CommandKind::Local},
    {"get_timestamp_servers", CommandKind::Inline},
    {"expand_paths", CommandKind::Local},
    {"sign_files_cmd", CommandKind::Task},
    {"sign_runs", CommandKind::Local},
    {"get_my_software", CommandKind::Task},
    {"update_my_soft_note", CommandKind::Task},
    {"get_my_reviews", CommandKind::Task},
    {"cancel_my_review", CommandKind::Task},
    {"get_software_entries", CommandKind::Task},
    {"upload_review", CommandKind::Task},
    {"submit_software_review", CommandKind::Task},
    {"parse_installer", CommandKind::Local},
    {"set_log_level", CommandKind::Inline},
    {"check_update", CommandKind::Task},
    {"download_update", CommandKind::Task},
    {"install_update", CommandKind::Task},
    {"open_url", CommandKind::Inline},
    {"quit_app", CommandKind::Inline},
    {"close_splash", CommandKind::Inline},
    {"get_data_dir", CommandKind::Inline},
    {"open_log_dir", CommandKind::Local},
    {"get_legacy_config", CommandKind::Local},
    {"delete_legacy_config", CommandKind::Local},
}};

}  // namespace

std::span<const CommandInfo> command_table() {
  return kCommands;
}

// The lanes start 12 + 4 threads through the runtime's start_thread.
Dispatcher::Dispatcher(AppState& state, shell::Shell& shell)
    : state_(state),
      shell_(shell),
      task_lane_(kTaskThreads, state.runtime.start_thread),
      local_lane_(kLocalThreads, state.runtime.start_thread) {}

Dispatcher::~Dispatcher() {
  task_lane_.stop();
  local_lane_.stop();
}

void Dispatcher::add(std::string_view name, CommandBody body) {
  // Linear search over the 34 rows, comparing exact bytes.
  auto info = std::find_if(kCommands.begin(), kCommands.end(),
                           [&](const CommandInfo& c) { return c.name == name; });
  if (info == kCommands.end()) {
    throw std::logic_error(fmt::format("command {} is not in the command table", name));
  }
  std::lock_guard lock(mutex_);
  // emplace's second is false when the name is already present; the first body stays and the call
  // throws.
  if (!commands_.emplace(std::string(name), Entry{info->kind, std::move(body)}).second) {
    throw std::logic_error(fmt::format("command {} registered twice", name));
  }
}

bool Dispatcher::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return commands_.find(name) != commands_.end();
}

void Dispatcher::answer(const Entry& entry, const shell::CommandCall& call,
                        const shell::Responder& responder) {
  // after_answer starts empty, so a body sets it only when something must follow its answer.
  CommandContext context{state_, shell_, call, shell::Args(call.name, call.args), {}};
  // The lambda is invoked at once, so the try/catch yields a Result on either path. Throws not
  // derived from std::exception are not caught here.
  Result<shell::Answer> result = [&]() -> Result<shell::Answer> {
    try {
      return entry.body(context);
    } catch (const std::exception& e) {
      // A bug in the command; the page still gets its one answer.
      log::error(kLogTarget, "command {} failed: {}", call.name, e.what());
      return fail(fmt::format("command {} failed: {}", call.name, e.what()));
    }
  }();
  // Each call that reaches here gets exactly one answer. after_answer runs after it, so an exit it
  // starts cannot overtake the queued answer.
  responder(std::move(result));
  if (context.after_answer) context.after_answer();
}

bool Dispatcher::invoke_handler(const shell::CommandCall& call, const shell::Responder& responder) {
  // The entry is copied under the lock and the lock is released before the body runs, so a long
  // body does not block add, has or other calls.
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(call.name);
    // false lets the shell answer unknown names with its own error.
    if (it == commands_.end()) return false;
    entry = it->second;
  }
  if (entry.kind == CommandKind::Inline) {
    answer(entry, call, responder);
    return true;
  }
  rt::WorkerPool& lane = entry.kind == CommandKind::Local ? local_lane_ : task_lane_;
  Status posted = lane.post(
      [this, entry = std::move(entry), call, responder] { answer(entry, call, responder); });
  if (!posted) {
    log::error(kLogTarget, "command {} could not start: {}", call.name, posted.error().text());
    // The page still gets its one answer when posting fails: Chinese text for the page, English
    // text for the log.
    responder(fail(fmt::format("无法执行命令 {}：{}", call.name, posted.error().text())));
  }
  // true even after a failed post, since an answer has already been given.
  return true;
}

shell::InvokeHandler Dispatcher::handler() {
  // Captures this, so the dispatcher must outlive the shell's use of the handler.
  return [this](const shell::CommandCall& call, const shell::Responder& responder) {
    return invoke_handler(call, responder);
  };
}

void Dispatcher::wait_idle() {
  task_lane_.wait_idle();
  local_lane_.wait_idle();
}

void Dispatcher::drop_queued() {
  task_lane_.drop_queued();
  local_lane_.drop_queued();
}

}  // namespace tarvok::app
