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
  // Written straight to the page's text, in ASCII so that the page's engine holds it at one byte a
  // character; text that is not UTF-8 is replaced, as in the page's other replies.
  return shell::Answer::json_text(listing::to_json_text(
      *listing, {.ensure_ascii = true, .error_handler = Json::error_handler_t::replace}));
}

}  // namespace

void register_installer_commands(Dispatcher& dispatcher) {
  dispatcher.add("parse_installer", parse_installer);
}

}  // namespace tarvok::app
