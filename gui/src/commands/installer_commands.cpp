#include <string>
#include <utility>

#include "app/dispatcher.hpp"
#include "commands/registration.hpp"
#include "lister/lister.hpp"
#include "runtime/task_guard.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// The blocking part: the listing or the lister's one failure text.
Result<listing::InstallerListing> run_installer_parse(const std::string& path) {
  return lister::list_installer_files(path);
}

Result<shell::Answer> parse_installer(CommandContext& c) {
  TRY_ASSIGN(const std::string path, c.args.text("path"));
  // A bug that escapes the lister ends only this task; the lister's own failures pass unchanged.
  auto task = rt::guard_task("parse_installer", [&] {
    return std::optional<Result<listing::InstallerListing>>(run_installer_parse(path));
  });
  if (!task) return fail("解析任务失败：" + task.error().root());
  Result<listing::InstallerListing>& listing = **task;
  if (!listing) return fail(listing.error().text());
  // Written straight to the page's text, as the page's own replies replace text that is not UTF-8.
  return shell::Answer::json_text(
      listing::to_json_text(*listing, -1, Json::error_handler_t::replace));
}

}  // namespace

void register_installer_commands(Dispatcher& dispatcher) {
  dispatcher.add("parse_installer", parse_installer);
}

}  // namespace tarvok::app
