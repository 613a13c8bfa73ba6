#pragma once

#include <webkit2/webkit2.h>

namespace tarvok::shell_gtk {

// The view's right-click menu: none of the engine's browser items (history, reload, inspector),
// whose texts are not in the interface's language and whose reload would restart the page
// mid-run; a text field keeps cut, copy and paste, selected text keeps copy.
void limit_context_menu(WebKitWebView* view);

}  // namespace tarvok::shell_gtk
