#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/dispatcher.hpp"
#include "base/log.hpp"
#include "commands/account.hpp"
#include "commands/path_expansion.hpp"
#include "commands/registration.hpp"
#include "commands/sign_args.hpp"
#include "commands/sign_progress.hpp"
#include "service/sign_result.hpp"
#include "service/upload.hpp"
#include "service/user_info.hpp"
#include "sign/sign_queue.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

struct SignArgs {
  std::vector<std::string> files;
  SignOption option;
  std::string password;
  std::int32_t cert_id = 0;
  TimestampMode timestamp_mode;
  std::string run_id;
};

// In the order the page's arguments are documented; the first failure is the answer.
Result<SignArgs> read_sign_args(const Args& args) {
  SignArgs out;
  TRY_ASSIGN(out.files, args.texts("files"));
  TRY_ASSIGN(const Json option, args.value("option"));
  auto read_option = read_sign_option(option);
  if (!read_option) return fail(args.error("option", read_option.error().text()));
  out.option = *read_option;
  TRY_ASSIGN(out.password, args.text("password"));
  TRY_ASSIGN(out.cert_id, args.i32("certId"));
  TRY_ASSIGN(const Json mode, args.value("timestampMode"));
  auto read_mode = read_timestamp_mode(mode);
  if (!read_mode) return fail(args.error("timestampMode", read_mode.error().text()));
  out.timestamp_mode = std::move(*read_mode);
  TRY_ASSIGN(out.run_id, args.text("runId"));
  return out;
}

std::shared_ptr<const ApiContext> account_context(const AppState& state) {
  return *state.api_context.read();
}

// The file each path must lead to when it is opened: what the page's expansion saw when the user
// chose it, else what this call's own expansion saw.
std::shared_ptr<const std::map<std::string, platform::FileIdentity>> chosen_identities(
    AppState& state, const std::vector<std::string>& files, const SeenFiles& seen) {
  auto out = std::make_shared<std::map<std::string, platform::FileIdentity>>();
  state.chosen_files.with([&](const std::map<std::string, platform::FileIdentity>& chosen) {
    for (const std::string& file : files) {
      if (auto it = chosen.find(file); it != chosen.end()) {
        out->insert_or_assign(file, it->second);
      } else if (auto own = seen.find(file); own != seen.end()) {
        out->insert_or_assign(file, own->second);
      }
    }
  });
  return out;
}

SignContext build_sign_context(CommandContext& c, SignArgs& args,
                               std::shared_ptr<const ApiContext> api, UserInfo user) {
  SignContext ctx;
  ctx.timestamp_mode = std::move(args.timestamp_mode);
  ctx.account = std::move(user);
  ctx.client_kind = "GUI";
  ctx.password = std::move(args.password);
  ctx.api = std::move(api);
  ctx.timestamp_state = c.state.timestamp_state;
  ctx.cert_cache = std::make_shared<CertCache>();
  ctx.progress = sign_progress_callback(c.shell, c.state.sign_run_log, args.run_id);
  ctx.cert_id = args.cert_id;
  ctx.sha1 = args.option.sha1;
  ctx.sha256 = args.option.sha256;
  ctx.sha384 = args.option.sha384;
  ctx.sha512 = args.option.sha512;
  ctx.append = args.option.append;
  // The state outlives every command, so the run may borrow its background tasks.
  ctx.background =
      std::shared_ptr<rt::BackgroundTasks>(std::shared_ptr<void>(), &c.state.background);
  ctx.runtime = c.state.runtime;
  ctx.writes = c.state.sign_runs.writes();
  return ctx;
}

Result<Json> sign_files(CommandContext& c, SignArgs& args) {
  std::optional<SignRuns::Running> running = c.state.sign_runs.enter();
  if (!running) return fail(std::string(kProgramEndingText));
  // The user is at work again: a close while uploads ran no longer ends the program.
  if (c.state.exit_after_uploads->exchange(false)) {
    log::info("tarvok_gui_lib", "开始新的签名，上传完成后不再自动退出");
  }
  log::info("tarvok_gui_lib", "开始签名 {} 个文件", args.files.size());

  auto api = account_context(c.state);
  if (!api) return fail(std::string(kNoAccountText));
  auto user = fetch_user_info(*api);
  if (!user) return fail(fmt::format("获取账户信息失败：{}", user.error().text()));
  const std::int64_t user_id = user->id;
  // A path the page listed as a file stays that file: a folder put in its place is not walked.
  SeenFiles listed;
  c.state.chosen_files.with([&](const std::map<std::string, platform::FileIdentity>& chosen) {
    for (const std::string& file : args.files) {
      if (auto it = chosen.find(file); it != chosen.end()) listed.insert(*it);
    }
  });
  SeenFiles seen;
  TRY_ASSIGN(const std::vector<std::string> files, expand_sign_inputs(args.files, &seen, &listed));
  SignContext ctx = build_sign_context(c, args, std::move(api), std::move(*user));
  ctx.chosen_files = chosen_identities(c.state, files, seen);

  // The queue of the account as it stood when the call began, even if it is switched meanwhile.
  std::function<void(const SignResult&)> on_result;
  if (auto queue = c.state.upload_queue.get()) {
    on_result = ArchiveUploadCallback(*queue, user_id);
  }
  const std::vector<SignResult> results =
      run_sign_queue(ctx, files, *c.state.sign_permits, on_result);
  Json out = Json::array();
  for (const SignResult& result : results) out.push_back(sign_result_json(result));
  return out;
}

Result<Json> sign_files_cmd(CommandContext& c) {
  TRY_ASSIGN(SignArgs args, read_sign_args(c.args));
  const std::string run_id = args.run_id;
  c.state.sign_run_log.started(run_id, args.files);
  Result<Json> answer = sign_files(c, args);
  Json ended = Json::object();
  ended["runId"] = run_id;
  if (answer) {
    ended["results"] = *answer;
  } else {
    ended["error"] = answer.error().text();
  }
  c.state.sign_run_log.ended(ended);
  c.shell.emit(std::string(kSignRunEndedEvent), std::move(ended));
  return answer;
}

// The runs of the program's life, for a page that starts again.
Result<Json> sign_runs(CommandContext& c) {
  return c.state.sign_run_log.runs();
}

Result<Json> expand_paths(CommandContext& c) {
  TRY_ASSIGN(const std::vector<std::string> paths, c.args.texts("paths"));
  Json out = Json::array();
  try {
    SeenFiles seen;
    TRY_ASSIGN(const std::vector<InputFile> files, expand_input_paths(paths, &seen));
    for (const InputFile& file : files) out.push_back(input_file_json(file));
    c.state.chosen_files.with([&](std::map<std::string, platform::FileIdentity>& chosen) {
      for (auto& [path, identity] : seen) chosen.insert_or_assign(path, identity);
    });
  } catch (const std::exception& e) {
    // The walk ended without a result: the page gets no files rather than an error.
    log::error("tarvok_gui_lib", "expand_paths: {}", e.what());
    return Json::array();
  }
  return out;
}

}  // namespace

void register_sign_commands(Dispatcher& dispatcher) {
  dispatcher.add("sign_files_cmd", sign_files_cmd);
  dispatcher.add("expand_paths", expand_paths);
  dispatcher.add("sign_runs", sign_runs);
}

}  // namespace tarvok::app
