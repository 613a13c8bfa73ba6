/*
 * Registers the three update commands with the dispatcher. download_update reads "url" and
 * "version" as text arguments and answers null once the download succeeds. install_update answers
 * null and leaves the program's exit to run after that answer.
 */
#include "update/update_commands.hpp"

#include "app/dispatcher.hpp"
#include "app/exit.hpp"
#include "update/version.hpp"

namespace tarvok::update {

void register_update_commands(app::Dispatcher& dispatcher, UpdateOptions options) {
  dispatcher.add("check_update",
                 [options](app::CommandContext& c) { return check_update(c.state, options); });
  // check_update's lambda copies the options before this one moves them in, so registering
  // check_update first matters; in the other order it would capture a moved-from value.
  dispatcher.add(
      "download_update",
      [options = std::move(options)](app::CommandContext& c) -> Result<nlohmann::ordered_json> {
        TRY_ASSIGN(const std::string url, c.args.text("url"));
        TRY_ASSIGN(const std::string version, c.args.text("version"));
        TRY(download_update(c.state, c.shell, options, url, version));
        return nullptr;
      });
  dispatcher.add("install_update", [](app::CommandContext& c) -> Result<nlohmann::ordered_json> {
    TRY(install_update(c.state));
    // The exit follows the answer: asked for before it, the queue could end without it.
    c.after_answer = [&shell = c.shell] { app::exit_application(shell); };
    return nullptr;
  });
}

}  // namespace tarvok::update
