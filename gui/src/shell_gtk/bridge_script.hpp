#pragma once

#include <string>
#include <string_view>

namespace tarvok::shell_gtk {

// Name of the script-message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "tarvok";

// The script injected at document start into our own page: a frozen `window.__TARVOK__` with
// invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten, and _emit for the shell.
std::string_view bridge_script();

// The script that delivers one event: `event_json` and `payload_json` are JSON texts.
std::string emit_script(std::string_view event_json, std::string_view payload_json);

}  // namespace tarvok::shell_gtk
