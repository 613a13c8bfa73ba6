/*
 * Builds the JavaScript that links the page to native code: the bridge, installed once per
 * document, which posts commands to the WebKit message handler and dispatches events to listeners,
 * and the call that delivers one event.
 */
#include "shell_gtk/bridge_script.hpp"

namespace tarvok::shell_gtk {

// Listeners run over a copy of their set, so unlistening during dispatch is harmless, and a
// throwing handler is rethrown on a timer so the rest still run.
std::string_view bridge_script() {
  // Replies arrive as a JSON text {"ok":true,"value":…} or {"ok":false,"error":"…"}, so a
  // rejection carries exactly the native error text.
  return R"js((() => {
  if (window.__TARVOK__) return;
  const channel = window.webkit.messageHandlers.tarvok;
  const listeners = new Map();
  const bridge = {
    invoke(cmd, args = {}) {
      return channel.postMessage(JSON.stringify({ cmd, args })).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    _emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set]) {
        try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  };
  Object.defineProperty(window, '__TARVOK__', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();)js";
}

std::string emit_script(std::string_view event_json, std::string_view payload_json) {
  // The guard makes delivery a no-op before the bridge exists; both texts are spliced in
  // unescaped, so they must already be valid JSON.
  std::string script = "window.__TARVOK__&&window.__TARVOK__._emit(";
  script.append(event_json);
  script.push_back(',');
  script.append(payload_json);
  script.append(");");
  return script;
}

}  // namespace tarvok::shell_gtk
